/*
 * Handles a surplus answer, with NDEBUG deciding at compile time between a panic and a warning
 * that names `what`.
 */
#include "shell/answer_once.hpp"

#include "base/log.hpp"
#include "base/panic.hpp"

namespace tessary::shell::detail {

void report_second_answer(std::string_view what) {
#ifndef NDEBUG
  panic(fmt::format("{} was answered twice", what));
#else
  log::warn("tessary::shell", "{} was answered twice; the second answer is ignored", what);
#endif
}

}  // namespace tessary::shell::detail
