// The library's one way of reporting a violated precondition.
//
// TARN_CONTRACT_CHECK(condition, function) evaluates the condition once; when
// it is false it reports the violation with the condition's text, this source
// file, the given qualified function name and this line. If the report
// returns, the caller goes on: every check site is followed by code that stays
// safe with the bad input.
#pragma once

#define TARN_CONTRACT_CHECK(condition, function)                                                   \
  do {                                                                                             \
    if (!(condition))                                                                              \
      ::Tarn::Diagnostics::Detail::ReportContractViolation(#condition, __FILE__, function, __LINE__); \
  } while (false)

namespace Tarn::Diagnostics::Detail {

// Shows the contract dialog, breaks into an attached debugger if the dialog
// asks for it (the check site is the caller's frame), and then calls
// ThrowError with the library's fixed contract-violation key. Throws what
// ThrowError throws.
void ReportContractViolation(const char* inCondition, const char* inFile, const char* inFunction, int inLine);

// The same inside the error manager's GuardedCall, for a check that cannot
// let an exception out (a destructor, a removal that must complete): a
// throwing error handler reaches the error manager's handler instead.
void ReportContractViolationNoThrow(const char* inCondition, const char* inFile, const char* inFunction,
                                    int inLine) noexcept;

}  // namespace Tarn::Diagnostics::Detail
