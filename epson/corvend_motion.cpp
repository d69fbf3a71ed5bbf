// Go and Move: the settings first, then the motion statement with its long time-out, the
// connection held and motion_in_progress set for the whole call.

#include "epson/corvend_impl.hpp"

namespace epson {

MotionHold::MotionHold(Corvend::Impl &impl) : lock_(impl.connection_mutex), impl_(impl) {
  impl_.motion_in_progress.exchange(true);
}

// A destructor's body runs before any member is destroyed: the flag is cleared (and a pause or
// continue still waiting is told to read its own reply) here, and only then does lock_ release the
// connection, whatever the order the members are declared in.
MotionHold::~MotionHold() { impl_.end_motion(); }

void Corvend::Impl::run_motion_statements(const MotionStatements &statements) {
  for (const std::string &setting : statements.settings)
    execute_statement(setting);
  command(execute_request(statements.motion), kMotionTimeout);
}

void Corvend::go(const std::string &destination, bool cp, bool ljm,
                 std::optional<std::int32_t> orientation_flag,
                 const std::optional<std::string> &search_expression,
                 const std::optional<std::string> &parallel_processing, bool sync,
                 std::optional<std::int32_t> speed_percent,
                 std::optional<std::int32_t> acceleration_percent,
                 std::optional<std::int32_t> deceleration_percent) {
  MotionHold hold(*impl_);
  impl_->run_motion_statements(go_statements(
      GoArguments{destination, cp, ljm, orientation_flag, search_expression, parallel_processing,
                  sync, speed_percent, acceleration_percent, deceleration_percent}));
}

void Corvend::move(const std::string &destination, bool rot, bool ecp, bool cp,
                   const std::optional<std::string> &search_expression,
                   const std::optional<std::string> &parallel_processing, bool sync,
                   std::optional<double> speed_mm_s, std::optional<double> acceleration_mm_s2) {
  MotionHold hold(*impl_);
  impl_->run_motion_statements(move_statements(
      MoveArguments{destination, rot, ecp, cp, search_expression, parallel_processing, sync,
                    speed_mm_s, acceleration_mm_s2}));
}

} // namespace epson
