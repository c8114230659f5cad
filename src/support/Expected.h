/*
 * Holds either a value or an error in a std::variant, with index 0 for the value and 1 for the
 * error. Constructing from a T or from an Unexpected<E> picks the alternative, and unexpected()
 * deduces E.
 */
#pragma once

#include <optional>
#include <utility>
#include <variant>

namespace tessaloom::support {

// A value or the error that kept it from being made (std::expected arrives with C++23).
template <typename E>
struct Unexpected {
    E error;
};

template <typename E>
Unexpected<E> unexpected(E error)
{
    return Unexpected<E>{std::move(error)};
}

// Implicit constructors let a function write return value; or return unexpected(e);.
// in_place_index keeps the two alternatives apart even when T and E are one type. value() on an
// error, or error() on a value, throws std::bad_variant_access from std::get.
template <typename T, typename E>
class Expected {
public:
    Expected(T value)
        : m_state(std::in_place_index<0>, std::move(value))
    {}
    Expected(Unexpected<E> failure)
        : m_state(std::in_place_index<1>, std::move(failure.error))
    {}

    bool hasValue() const { return m_state.index() == 0; }
    explicit operator bool() const { return hasValue(); }

    const T &value() const & { return std::get<0>(m_state); }
    T &value() & { return std::get<0>(m_state); }
    T &&value() && { return std::get<0>(std::move(m_state)); }
    const T &operator*() const & { return value(); }
    const T *operator->() const { return &value(); }

    const E &error() const { return std::get<1>(m_state); }

private:
    std::variant<T, E> m_state;
};

// Success without a value.
struct Done {};

}  // namespace tessaloom::support
