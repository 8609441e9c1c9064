// Failures raised (thrown) by a function that a task helper runs for several callers: captured as an
// Error value carrying a PanicError detail, delivered to every caller and logged, never rethrown.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "common/error.h"

namespace common::singleflight {

struct PanicError {
  std::string value;  // text form of what was thrown
  std::string stack;  // stack of the task that caught it, first line cut
  std::optional<Error> cause;  // what was thrown, when it was an Error

  // "<value>\n\n<stack>"
  std::string Text() const { return value + "\n\n" + stack; }
  std::optional<Error> Unwrap() const { return cause; }
};

// Captures the exception being handled (call from a catch block) and logs it.
Error newPanicError(std::exception_ptr raised);

// The PanicError of an error made by newPanicError, else null.
inline const PanicError* AsPanicError(const Error& err) { return err.As<PanicError>(); }

// Marks a call whose function neither returned nor threw because its task was torn down inside it.
extern const Error ErrTaskEnded;

}  // namespace common::singleflight
