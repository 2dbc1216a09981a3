// Visiting a std::variant: one visitor made of several lambdas, one per alternative.
#pragma once

namespace Variantext {

// std::visit(Variantext::overloaded{[](const A&) {...}, [](const B&) {...}}, v)
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;

} // namespace Variantext
