// The lists of things that live on a thread's stack while they are listed
// (running broadcasts, waiting removals, traced deliveries): singly linked,
// newest first, each taken out where it is when its scope ends.
#pragma once

namespace Tarn {

// Takes inNode out of the list that starts at ioHead and links through
// inNext; nothing when it is not there.
template <class Node>
void TakeOut(Node*& ioHead, const Node& inNode, Node* Node::*inNext) noexcept {
  for (Node** link = &ioHead; *link != nullptr; link = &((*link)->*inNext)) {
    if (*link == &inNode) {
      *link = inNode.*inNext;
      return;
    }
  }
}

}  // namespace Tarn
