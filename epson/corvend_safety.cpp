// The safety cuboid: the controller's allowed workspace in strict mode, both settings read back.

#include <cmath>
#include <stdexcept>

#include "epson/corvend_impl.hpp"

namespace epson {

void Corvend::add_safety_cuboid(const std::vector<double> &min_corner_mm,
                                const std::vector<double> &max_corner_mm) {
  // Checked before the lock: a bad cuboid fails at once, even while a motion holds the connection.
  const std::vector<double> bounds = cuboid_bounds(min_corner_mm, max_corner_mm);

  std::lock_guard<std::timed_mutex> lock(impl_->connection_mutex);
  impl_->execute_statement("XYLimMode 1");
  impl_->execute_statement(xylim_statement(bounds));

  const std::string mode = impl_->execute_print("Print XYLimMode");
  std::vector<std::int64_t> mode_value;
  if (!read_whole_integers(mode, 1, mode_value) || mode_value[0] != 1)
    throw std::runtime_error("Epson controller did not verify XYLIM_STRICT: \"" +
                             escape_reply_text(mode) + "\"");

  const std::string payload = impl_->execute_print(
      "Print CX(XYLim(1)),CX(XYLim(2)),CY(XYLim(1)),CY(XYLim(2)),CZ(XYLim(1)),CZ(XYLim(2))");
  const LeadingNumbers read_back = read_leading_doubles(payload, bounds.size());
  bool verified = read_back.values.size() == bounds.size();
  for (std::size_t i = 0; verified && i < bounds.size(); ++i)
    verified = std::isfinite(read_back.values[i]) &&
               std::abs(read_back.values[i] - bounds[i]) <= kCuboidReadBackTolerance;
  if (!verified)
    throw std::runtime_error("Epson controller did not verify XYLim bounds: \"" +
                             escape_reply_text(payload) + "\"");
  if (!read_back.rest_is_blank)
    throw std::runtime_error("Epson controller returned extra XYLim bounds: \"" +
                             escape_reply_text(payload) + "\"");
}

} // namespace epson
