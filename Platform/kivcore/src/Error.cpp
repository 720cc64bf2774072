// Error reporting: ThrowError, its handler, and the error manager's
// exception handler.
#include <kivcore/Debug.h>
#include <kivcore/Error.h>

#include "ContractViolation.h"
#include "HandlerSlot.h"

#include <cstdio>
#include <memory>

namespace kivcore::config {

namespace {

// Never destroyed, so that errors reported during static destruction still
// find them. Empty: throw Error, and print to stderr.
kivcore::detail::HandlerSlot<ErrorHandler>& ErrorHandlerSlot() {
  static auto* const slot = new kivcore::detail::HandlerSlot<ErrorHandler>;
  return *slot;
}
kivcore::detail::HandlerSlot<ErrorManager::ExceptionHandler>& ExceptionHandlerSlot() {
  static auto* const slot = new kivcore::detail::HandlerSlot<ErrorManager::ExceptionHandler>;
  return *slot;
}

// The display text of a key "$$$/path=display text": what follows the first
// '=', or the whole key when it has none.
std::string DisplayText(const std::string& inKey) {
  const std::string::size_type equals = inKey.find('=');
  return equals == std::string::npos ? inKey : inKey.substr(equals + 1);
}

// Forgets this thread's recorded contract violation on every way out of a
// custom error handler, so that it cannot end up in an unrelated later
// error. The handler itself may take it with TakeLastContractViolation.
struct ForgetViolation {
  ~ForgetViolation() {
    debug::detail::ContractViolation ignored;
    (void)debug::detail::TakeContractViolation(ignored);
  }
};

}  // namespace

Error::Error(ErrorReport inReport, const std::string& inWhat)
    : std::runtime_error(inWhat), mReport(std::move(inReport)) {}

ErrorHandler SetErrorHandler(ErrorHandler inHandler) {
  return ErrorHandlerSlot().Exchange(std::move(inHandler));
}

void ThrowError(ErrorLevel inLevel, const char* inKey, unsigned int inNumber, int inCode, bool inFlag,
                const ReplacementValue& /*inValue1*/, const ReplacementValue& /*inValue2*/,
                const ReplacementValue& /*inValue3*/, const ReplacementValue& /*inValue4*/) {
  ErrorReport report{inLevel, inKey != nullptr ? inKey : "", inNumber, inCode, inFlag};

  if (const auto handler = ErrorHandlerSlot().Current()) {
    ForgetViolation forget;
    (*handler)(report);
    return;
  }

  std::string what = DisplayText(report.key);
  debug::detail::ContractViolation violation;
  if (debug::detail::TakeContractViolation(violation)) {
    what += ": " + violation.condition + " in " + violation.function + " at " + violation.file + ":" +
            std::to_string(violation.line);
  }
  throw Error(std::move(report), what);
}

ErrorManager* ErrorManager::Get(bool /*inCreate*/) {
  static ErrorManager manager;
  return &manager;
}

ErrorManager::ExceptionHandler ErrorManager::SetExceptionHandler(ExceptionHandler inHandler) {
  return ExceptionHandlerSlot().Exchange(std::move(inHandler));
}

namespace {

void PrintException(std::exception_ptr inException) noexcept {
  try {
    std::rethrow_exception(inException);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kivcore: exception in guarded call: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "kivcore: exception in guarded call: unknown exception\n");
  }
}

}  // namespace

void ErrorManager::HandleException(std::exception_ptr inException) noexcept {
  try {
    if (const auto handler = ExceptionHandlerSlot().Current()) {
      (*handler)(inException);
      return;
    }
  } catch (...) {
    // A handler that throws must not break the caller's guarantee of
    // returning normally; report the original exception the default way.
  }
  PrintException(inException);
}

}  // namespace kivcore::config
