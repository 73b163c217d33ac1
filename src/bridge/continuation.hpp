#pragma once
// A completion token that marks the awaited operation as a continuation of the task that started it. An
// operation that completes at once (a write the socket takes whole, a read of bytes already there) then
// resumes its task on the same thread, instead of handing it to another thread of the pool and waking it.
#include <type_traits>
#include <utility>

#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/handler_continuation_hook.hpp>

namespace corvane::bridge {

template <class Token>
struct ContinuationToken {
  Token token;
};

template <class Token>
constexpr ContinuationToken<std::decay_t<Token>> AsContinuation(Token&& token) {
  return {std::forward<Token>(token)};
}

template <class Handler>
class ContinuationHandler {
 public:
  explicit ContinuationHandler(Handler h) : handler_(std::move(h)) {}

  template <class... Args>
  void operator()(Args&&... args) {
    std::move(handler_)(std::forward<Args>(args)...);
  }

  friend bool asio_handler_is_continuation(ContinuationHandler*) { return true; }

  Handler handler_;
};

}  // namespace corvane::bridge

namespace boost::asio {

template <class Token, class... Signatures>
struct async_result<corvane::bridge::ContinuationToken<Token>, Signatures...>
    : async_result<Token, Signatures...> {
  template <class Initiation>
  struct Wrapper {
    Initiation initiation;
    template <class Handler, class... Args>
    void operator()(Handler&& handler, Args&&... args) {
      std::move(initiation)(
          corvane::bridge::ContinuationHandler<std::decay_t<Handler>>(std::forward<Handler>(handler)),
          std::forward<Args>(args)...);
    }
  };

  template <class Initiation, class RawToken, class... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return async_result<Token, Signatures...>::initiate(
        Wrapper<std::decay_t<Initiation>>{std::forward<Initiation>(initiation)},
        std::forward<RawToken>(token).token, std::forward<Args>(args)...);
  }
};

// The executor, allocator and cancellation slot stay those of the wrapped handler.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct associator<Associator, corvane::bridge::ContinuationHandler<Handler>, DefaultCandidate>
    : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const corvane::bridge::ContinuationHandler<Handler>& h) noexcept {
    return Associator<Handler, DefaultCandidate>::get(h.handler_);
  }
  static auto get(const corvane::bridge::ContinuationHandler<Handler>& h, const DefaultCandidate& c) noexcept
      -> decltype(Associator<Handler, DefaultCandidate>::get(h.handler_, c)) {
    return Associator<Handler, DefaultCandidate>::get(h.handler_, c);
  }
};

}  // namespace boost::asio
