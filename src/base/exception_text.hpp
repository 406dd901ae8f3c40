#pragma once

#include <exception>
#include <string>

namespace tessary {

// The what() of a caught exception, or "unknown exception" for one that is no std::exception.
std::string exception_text(const std::exception_ptr& failure);

}  // namespace tessary
