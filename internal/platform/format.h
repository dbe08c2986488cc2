// fmt support for error values, so that "{}" shows an error's text.
#pragma once

#include <memory>
#include <type_traits>

#include <fmt/format.h>

#include "internal/platform/error.h"

// Parsing is inherited from the string_view formatter, so width and alignment work as for text:
// "{:>10}" pads an error to ten columns. An empty Err prints as nothing.
template <>
struct fmt::formatter<tarnvale::platform::Err> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const tarnvale::platform::Err& e, Ctx& ctx) const {
        std::string t = e.Text();
        return fmt::formatter<std::string_view>::format(t, ctx);
    }
};

// Takes pointers to any class derived from Failure too.
template <class F>
    requires std::is_base_of_v<tarnvale::platform::Failure, F>
struct fmt::formatter<std::shared_ptr<F>> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const std::shared_ptr<F>& e, Ctx& ctx) const {
        // Checked first because a null pointer has no Text to call.
        std::string t = e ? e->Text() : std::string("<nil>");
        return fmt::formatter<std::string_view>::format(t, ctx);
    }
};
