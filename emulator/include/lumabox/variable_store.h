// What the control server asks of a box's state: named text variables.
// The box-wide table and every tuner's state sit behind this interface, so
// the server knows nothing about what a variable means.
//
// Thread safety: implementations are called from the control server's
// connection threads at once and lock what they share.
#ifndef LUMABOX_VARIABLE_STORE_H
#define LUMABOX_VARIABLE_STORE_H

#include <string>

namespace lumabox {

class VariableStore {
 public:
  virtual ~VariableStore() = default;
  // true: *out is the value; false: *out is the box's error text.
  virtual bool get(const std::string &name, std::string *out) = 0;
  // true: the value was taken and *out is the value now held; false: *out
  // is the error text.
  virtual bool set(const std::string &name, const std::string &value,
                   std::string *out) = 0;
};

}  // namespace lumabox

#endif
