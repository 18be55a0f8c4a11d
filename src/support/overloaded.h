#pragma once

namespace vantorquill::support {

/// Builds one visitor from several lambdas: std::visit(Overloaded{[](A&){}, [](B&){}}, v).
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace vantorquill::support
