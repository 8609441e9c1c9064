/*
 * Turns a caught exception into an Error whose detail holds the text of what was thrown and the
 * stack at the point of capture, logging the text on the way.
 */
#include "common/singleflight/panic.h"

#include <execinfo.h>

#include <cstdlib>

#include "log/log.h"

namespace common::singleflight {

const Error ErrTaskEnded = Error::Sentinel("task ended inside a shared call");

namespace {

std::string StackText() {
  void* frames[64];
  int n = backtrace(frames, 64);
  std::string out;
  // The strings share one malloc'ed block, so a single free releases them; a null return leaves
  // the text empty.
  if (char** symbols = backtrace_symbols(frames, n)) {
    for (int i = 0; i < n; ++i) {
      out += symbols[i];
      out += '\n';
    }
    std::free(symbols);
  }
  // The first line is this function's own frame.
  size_t nl = out.find('\n');
  return nl == std::string::npos ? std::string() : out.substr(nl + 1);
}

}  // namespace

Error newPanicError(std::exception_ptr raised) {
  PanicError p;
  try {
    std::rethrow_exception(raised);
  } catch (const Error& e) {
    p.value = e.Text();
    p.cause = e;
  } catch (const std::exception& e) {
    p.value = e.what();
  } catch (const std::string& s) {
    p.value = s;
  } catch (const char* s) {
    p.value = s;
  } catch (...) {
    p.value = "unknown exception";
  }
  p.stack = StackText();
  // Built before `p` is moved into the detail, since Text() reads its value and stack.
  std::string text = p.Text();
  logging::Errorln("singleflight: function failed: {}", p.value);
  return Error::WithDetail(std::move(text), std::move(p));
}

}  // namespace common::singleflight
