// The message every benchmark program of this folder sends, and the tally
// its handlers keep: a struct of two ints, which each handler adds into its
// own Tally while counting the call, so that a check after a run proves that
// each handler was called exactly as often as it had to be.
//
// Threading: a Tally is touched by the thread that delivers to it and read
// after the run.
#pragma once

#include <TarnMessaging.h>

#include <cstdint>

namespace TarnBench {

constexpr int kA = 3;
constexpr int kB = 4;

// Tarn's message.
struct PairMessage : Tarn::MessageImpl<PairMessage> {
  PairMessage(int inA, int inB) : mA(inA), mB(inB) {}
  int mA;
  int mB;
};

// What a handler does with one message.
struct Tally {
  std::int64_t mSum = 0;
  std::int64_t mCalls = 0;
  void Add(int inA, int inB) noexcept {
    mSum += inA + inB;
    ++mCalls;
  }
};

}  // namespace TarnBench
