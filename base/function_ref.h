// A reference to a callable, for operations handed down a call (a root callback, the
// operation it applies): it holds no copy and allocates nothing, so the callable must
// outlive the call that receives it. A plain function may be given too.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace hs {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F&, Args...>)
      FunctionRef(F&& f) {  // NOLINT(google-explicit-constructor)
    using T = std::remove_reference_t<F>;
    if constexpr (std::is_function_v<T> || std::is_function_v<std::remove_pointer_t<T>>) {
      R (*fn)(Args...) = f;
      target_.function = reinterpret_cast<void (*)()>(fn);
      call_ = [](Target t, Args... args) -> R {
        return reinterpret_cast<R (*)(Args...)>(t.function)(std::forward<Args>(args)...);
      };
    } else {
      target_.object = const_cast<void*>(static_cast<const void*>(std::addressof(f)));
      call_ = [](Target t, Args... args) -> R {
        return (*static_cast<T*>(t.object))(std::forward<Args>(args)...);
      };
    }
  }

  R operator()(Args... args) const { return call_(target_, std::forward<Args>(args)...); }

 private:
  union Target {
    void* object;
    void (*function)();
  };
  Target target_;
  R (*call_)(Target, Args...);
};

}  // namespace hs
