#pragma once

namespace tavro {

// A visitor made of lambdas, one per variant alternative.
template <class... F>
struct overloaded : F... {  // NOLINT(readability-identifier-naming): the idiom's well-known name
  using F::operator()...;
};
// clang 16 does not deduce aggregate template arguments by itself.
template <class... F>
overloaded(F...) -> overloaded<F...>;

}  // namespace tavro
