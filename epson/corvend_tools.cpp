// Native tool slots and the TCP-offset layer over slot 15, with the saved tool state that restore
// and disconnect put back.

#include <cmath>
#include <stdexcept>

#include "epson/corvend_impl.hpp"

namespace epson {

void Corvend::Impl::tl_set_locked(int tool_num, const std::string &tool_def_point) {
  execute_statement(tl_set_statement(tool_num, tool_def_point));
}

void Corvend::Impl::tl_clear_locked(int tool_num) {
  check_tool_number(tool_num, false);
  execute_statement("TLClr " + std::to_string(tool_num));
}

void Corvend::Impl::set_tool_locked(int tool_num) {
  check_tool_number(tool_num, true);
  execute_statement("Tool " + std::to_string(tool_num));
}

// Any number from 0 (the flange) to kLastToolNumber (15) is accepted; any other reply throws.
int Corvend::Impl::get_tool_locked() {
  const std::int64_t value = parse_int_reply(execute_print("Print Tool"));
  if (value < 0 || value > kLastToolNumber)
    throw std::runtime_error("Controller returned an invalid Tool number: " +
                             std::to_string(value));
  return static_cast<int>(value);
}

bool Corvend::Impl::is_tool_defined_locked(int tool_num) {
  check_tool_number(tool_num, false);
  return parse_int_reply(execute_print("Print TLDef(" + std::to_string(tool_num) + ")")) != 0;
}

std::vector<double> Corvend::Impl::get_tool_definition_locked(int tool_num) {
  // Checked first so an undefined slot fails with its own message before the definition query is
  // sent; a defined slot must then read back as exactly six numbers.
  if (!is_tool_defined_locked(tool_num))
    throw std::runtime_error("Tool " + std::to_string(tool_num) + " is not defined");
  const std::string payload = execute_print(tool_definition_query(tool_num));
  std::vector<double> values = read_doubles(payload);
  if (values.size() != 6)
    throw std::runtime_error("Failed to parse TLSet definition. Expected 6 values, received " +
                             std::to_string(values.size()) + ": \"" + escape_reply_text(payload) +
                             "\"");
  return values;
}

void Corvend::Impl::restore_tcp_offset_locked() {
  // Without an active override nothing is sent, so a second call, or one without set_tcp_offset,
  // does nothing.
  if (!tcp_override_active)
    return;
  // Slot 15 goes back to what it held before the override: its saved definition, or cleared when
  // it had none but is defined now. Then the tool selected before is chosen again, or 0 if none
  // was saved.
  if (saved_tool15_definition)
    tl_set_locked(kTcpToolSlot, format_point(*saved_tool15_definition));
  else if (is_tool_defined_locked(kTcpToolSlot))
    tl_clear_locked(kTcpToolSlot);
  set_tool_locked(saved_tool.value_or(0));
  // Forgotten only now: a failure above keeps what to put back for the next try.
  saved_tool.reset();
  saved_tool15_definition.reset();
  tcp_override_active = false;
}

void Corvend::tl_set(int tool_num, const std::string &tool_def_point) {
  std::lock_guard<std::timed_mutex> lock(impl_->connection_mutex);
  impl_->tl_set_locked(tool_num, tool_def_point);
}

void Corvend::tl_clear(int tool_num) {
  std::lock_guard<std::timed_mutex> lock(impl_->connection_mutex);
  impl_->tl_clear_locked(tool_num);
}

void Corvend::set_tool(int tool_num) {
  std::lock_guard<std::timed_mutex> lock(impl_->connection_mutex);
  impl_->set_tool_locked(tool_num);
}

int Corvend::get_tool() {
  std::lock_guard<std::timed_mutex> lock(impl_->connection_mutex);
  return impl_->get_tool_locked();
}

bool Corvend::is_tool_defined(int tool_num) {
  std::lock_guard<std::timed_mutex> lock(impl_->connection_mutex);
  return impl_->is_tool_defined_locked(tool_num);
}

std::vector<double> Corvend::get_tool_definition(int tool_num) {
  std::lock_guard<std::timed_mutex> lock(impl_->connection_mutex);
  return impl_->get_tool_definition_locked(tool_num);
}

std::vector<double> Corvend::get_tcp_offset() {
  std::lock_guard<std::timed_mutex> lock(impl_->connection_mutex);
  const int tool = impl_->get_tool_locked();
  // Tool 0 is the flange, so the offset is six zeros; any other selected tool is read from its
  // slot and converted with tcp_pose_from_native_point.
  if (tool == 0)
    return std::vector<double>(6, 0.0);
  return tcp_pose_from_native_point(impl_->get_tool_definition_locked(tool));
}

void Corvend::set_tcp_offset(const std::vector<double> &pose) {
  std::lock_guard<std::timed_mutex> lock(impl_->connection_mutex);
  // Size and finiteness are checked before any statement, so a bad pose changes nothing on the
  // controller.
  if (pose.size() != 6)
    throw std::invalid_argument("TCP offset must contain exactly 6 values");
  if (!all_finite(pose))
    throw std::invalid_argument("TCP offset values must be finite");
  const std::vector<double> native = native_point_from_tcp_pose(pose);

  // Only the first override saves the state to put back. After two set_tcp_offset calls with tool
  // 3 selected, restore still selects 3, not 15. The reads come before the flag is set, so a
  // failed read leaves no override recorded.
  if (!impl_->tcp_override_active) {
    const int selected = impl_->get_tool_locked();
    std::optional<std::vector<double>> slot_definition;
    if (impl_->is_tool_defined_locked(kTcpToolSlot))
      slot_definition = impl_->get_tool_definition_locked(kTcpToolSlot);
    impl_->saved_tool = selected;
    impl_->saved_tool15_definition = std::move(slot_definition);
    impl_->tcp_override_active = true;
  }

  // The definition is written before slot 15 is selected; both are then read back, each value
  // within kToolReadBackTolerance (0.0001). A failed check throws with the override still
  // recorded, so restore and disconnect can still put the old tool back.
  impl_->tl_set_locked(kTcpToolSlot, format_point(native));
  impl_->set_tool_locked(kTcpToolSlot);

  const std::vector<double> read_back = impl_->get_tool_definition_locked(kTcpToolSlot);
  bool verified = read_back.size() == native.size();
  for (std::size_t i = 0; verified && i < native.size(); ++i)
    verified = std::abs(read_back[i] - native[i]) <= kToolReadBackTolerance;
  if (!verified || impl_->get_tool_locked() != kTcpToolSlot)
    throw std::runtime_error("Failed to verify the Epson controller TCP offset");
}

void Corvend::restore_tcp_offset() {
  std::lock_guard<std::timed_mutex> lock(impl_->connection_mutex);
  impl_->restore_tcp_offset_locked();
}

} // namespace epson
