// Typed behaviour composition: a node's behaviours as one type listing them in order, e.g.
//   using LocalNetworkBehaviour = Composed<FilePush, SessionEstablishment, IdentifyBehaviour, MdnsBehaviour>;
// The order is the order in which the swarm passes its hooks and notifications to them. Events
// come out of the swarm as Composed::Event, a variant of BehaviourEvent<B> per behaviour B, and
// a behaviour is reached by its type (get<B>()): each type appears once.
#pragma once

#include <memory>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "libp2p/swarm/behaviour.hpp"
#include "libp2p/swarm/events.hpp"

namespace libp2p::swarm {

namespace detail {
template <class... Ts>
struct Distinct : std::true_type {};
template <class T, class... Ts>
struct Distinct<T, Ts...> : std::bool_constant<(!std::is_same_v<T, Ts> && ...) && Distinct<Ts...>::value> {};
}  // namespace detail

template <class... Bs>
class Composed {
  static_assert(detail::Distinct<Bs...>::value,
                "each behaviour type appears once in a composition: give a second instance a type of its own");
  static_assert((std::is_base_of_v<Behaviour<typename Bs::Event>, Bs> && ...),
                "a composed behaviour derives from swarm::Behaviour<its Event>");

 public:
  // With no behaviours there is no behaviour event; monostate keeps the variant well-formed.
  using Event = std::conditional_t<sizeof...(Bs) == 0, std::variant<std::monostate>, std::variant<BehaviourEvent<Bs>...>>;

  explicit Composed(std::unique_ptr<Bs>... bs) : bs_(std::move(bs)...) {}

  template <class B>
  B& get() {
    return *std::get<std::unique_ptr<B>>(bs_);
  }
  template <class B>
  const B& get() const {
    return *std::get<std::unique_ptr<B>>(bs_);
  }

  // The behaviours in order, for the swarm's hooks.
  std::vector<NetworkBehaviour*> list() {
    return std::apply([](auto&... b) { return std::vector<NetworkBehaviour*>{b.get()...}; }, bs_);
  }
  // Gives each behaviour the sink that turns its events into Event values.
  template <class Make>
  void install_sinks(Make&& make) {
    install<0>(make);
  }

 private:
  template <size_t I, class Make>
  void install(Make& make) {
    if constexpr (I < sizeof...(Bs)) {
      using B = std::tuple_element_t<I, std::tuple<Bs...>>;
      std::get<I>(bs_)->set_event_sink(make.template operator()<B>());
      install<I + 1>(make);
    }
  }
  std::tuple<std::unique_ptr<Bs>...> bs_;
};

template <class... Bs>
Composed<Bs...> compose(std::unique_ptr<Bs>... bs) {
  return Composed<Bs...>(std::move(bs)...);
}

inline std::ostream& operator<<(std::ostream& os, std::monostate) { return os << "Behaviour(None)"; }

}  // namespace libp2p::swarm
