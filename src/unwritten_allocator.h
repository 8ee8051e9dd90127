// An allocator for the arrays the workers fill: a vector sized with it
// leaves its elements unwritten, so that the room for millions of them is
// first written where each is put, on the workers, rather than all on one
// thread before.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>

// Makes what it is asked to make without arguments unwritten, where the type
// lets it be (a type with a trivial default constructor).
template <typename T>
struct Unwritten_allocator : std::allocator<T> {
  Unwritten_allocator() = default;
  template <typename U>
  explicit Unwritten_allocator(const Unwritten_allocator<U>&) noexcept {}
  template <typename U>
  void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Arguments>
  void construct(U* place, Arguments&&... arguments) {
    ::new (static_cast<void*>(place)) U(std::forward<Arguments>(arguments)...);
  }
};
