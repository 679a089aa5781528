// The two conversion interfaces of the models. A model that reads a wire message implements
// FromWire (its static fromProto applies fromWire to a placeholder instance); a model that the
// client sends implements ToWire.
#pragma once

#include "utils/result.hpp"

#include <memory>

namespace fe {

template <class Model, class Message>
class FromWire {
 public:
  virtual ~FromWire() = default;
  // Never throws: a message the front end cannot use becomes a Failure naming the field.
  virtual Result<std::shared_ptr<const Model>> fromWire(const Message& message) const = 0;
};

template <class Message>
class ToWire {
 public:
  virtual ~ToWire() = default;
  virtual Message toWire() const = 0;
};

}  // namespace fe
