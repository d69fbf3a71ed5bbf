// The command protocol as text: request lines, reply classification, failure messages, printed
// payloads, escaping of controller bytes, and the statements of tools, motions, the IK query and
// the safety cuboid, fed with byte strings and no socket.

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "epson/remote_protocol.hpp"
#include "epson/spel_statements.hpp"
#include "tests/cpp/check.hpp"

namespace {

// Collapses three outcomes into one comparable string: the expected type's what(), "<other
// exception>" for any other throw, or "<no exception>". A single equality check therefore also
// catches a wrong type or a missing throw.
template <typename Exception> std::string message_of(const std::function<void()> &call) {
  try {
    call();
  } catch (const Exception &error) {
    return error.what();
  } catch (...) {
    return "<other exception>";
  }
  return "<no exception>";
}

// The settings come first and the motion last, in the order the statements are sent.
std::vector<std::string> lines(const epson::MotionStatements &statements) {
  std::vector<std::string> all = statements.settings;
  all.push_back(statements.motion);
  return all;
}

} // namespace

int main() {
  using namespace epson;

  // Requests and prefixes.
  TARVEX_CHECK(execute_request("Print Tool") == "$Execute,\"Print Tool\"");
  // The reply prefix replaces '$' with '#' and keeps the text up to the first comma.
  // "$Execute,\"Print Tool\"" becomes "#Execute", and a bare "$" becomes "#".
  TARVEX_CHECK(expected_reply_prefix("$Execute,\"Print Tool\"") == "#Execute");
  TARVEX_CHECK(expected_reply_prefix("$Pause") == "#Pause");
  TARVEX_CHECK(expected_reply_prefix("$") == "#");
  // Only the login argument is hidden, and a request without arguments is returned unchanged.
  TARVEX_CHECK(redact_request(login_request("pw")) == "$Login,<redacted>");
  TARVEX_CHECK(redact_request("$Logout") == "$Logout");

  // Replies.
  TARVEX_CHECK(classify_reply("", "#Execute") == ReplyKind::empty);
  // With the matching name, '#' makes an answer and '!' a failure. A reply for another command,
  // such as "#Pause" while "#Execute" is expected, is other.
  TARVEX_CHECK(classify_reply("#Execute,\"1\"", "#Execute") == ReplyKind::answer);
  TARVEX_CHECK(classify_reply("!Execute,99", "#Execute") == ReplyKind::failure);
  TARVEX_CHECK(classify_reply("#Pause", "#Execute") == ReplyKind::other);
  // A reply is complete only once its quoted payload closes, and a line break inside the quotes
  // does not end it.
  TARVEX_CHECK(!reply_is_complete("#Execute,\"a"));
  TARVEX_CHECK(reply_is_complete("#Execute,\"a\nb\""));
  std::string payload;
  // Doubled quotes inside the payload unescape to one, so the payload 1,""2"" reads as 1,"2". An
  // unclosed quote yields false.
  TARVEX_CHECK(print_payload("#Execute,\"1,\"2\"\"", payload) && payload == "1,\"2\"");
  TARVEX_CHECK(!print_payload("#Execute,\"1", payload));
  TARVEX_CHECK(failure_message("!Execute,99", "$Execute,\"Reset\"") ==
               "Remote command failed: !Execute,99 (Epson Remote Ethernet error 99: system error "
               "or communication error; no motion error code was returned) (command: "
               "$Execute,\"Reset\")");
  // The space before 99 keeps the explanation of error 99 from being added, while the login
  // password is still redacted in the message.
  TARVEX_CHECK(failure_message("!Login, 99", "$Login,secret") ==
               "Remote command failed: !Login, 99 (command: $Login,<redacted>)");
  // The length 11 keeps the trailing NUL, which is printed as \x00 along with \xff.
  TARVEX_CHECK(failure_message(std::string("!Execute,\xff\0", 11), "$Execute,\"Reset\"") ==
               "Remote command failed: !Execute,\\xff\\x00 (command: $Execute,\"Reset\")");
  // Control and high bytes become \xNN, but a line feed stays as it is.
  TARVEX_CHECK(escape_reply_text(std::string("a\x7f\t\r\nb\x80", 7)) == "a\\x7f\\x09\\x0d\nb\\x80");
  // Commas and blanks both split the items, and empty items are dropped.
  TARVEX_CHECK((split_items(" 1, 2\t3,,4 ") == std::vector<std::string>{"1", "2", "3", "4"}));

  // Go and Move.
  GoArguments go;
  go.destination = "P1";
  go.cp = go.ljm = go.sync = true;
  go.orientation_flag = 1;
  go.search_expression = "S";
  go.parallel_processing = "Q";
  go.speed_percent = 100;
  go.acceleration_percent = 50;
  // Without a deceleration, Accel repeats the acceleration for both values.
  TARVEX_CHECK((lines(go_statements(go)) == std::vector<std::string>{
                    "Speed 100", "Accel 50, 50", "Go P1 CP LJM 1 S !Q! SYNC"}));
  go.deceleration_percent = 30;
  TARVEX_CHECK(go_statements(go).settings[1] == "Accel 50, 30");
  // A quote in search_expression could close the statement and start another request, so it is
  // refused.
  go.search_expression = "S\" $Execute,\"Motor On";
  TARVEX_CHECK(message_of<std::invalid_argument>([&] { go_statements(go); }) ==
               "search_expression must not contain quotes, line endings or NUL characters");
  go.search_expression.reset();
  go.speed_percent = 101;
  go.destination = "";
  // With speed 101 also set, the reported error is still the destination's.
  TARVEX_CHECK(message_of<std::invalid_argument>([&] { go_statements(go); }) ==
               "Go destination must not be empty");

  MoveArguments move;
  move.destination = "P2";
  move.rot = move.ecp = move.cp = move.sync = true;
  move.speed_mm_s = 250;
  move.acceleration_mm_s2 = 0.5;
  // Speeds in mm/s use the fixed 17-decimal form, so 0.5 becomes 0.50000000000000000.
  TARVEX_CHECK((lines(move_statements(move)) ==
                std::vector<std::string>{"SpeedS 250.00000000000000000",
                                         "AccelS 0.50000000000000000", "Move P2 ROT ECP CP SYNC"}));
  move.destination = std::string("P2\0", 3);
  TARVEX_CHECK(message_of<std::invalid_argument>([&] { move_statements(move); }) ==
               "Move destination must not contain quotes, line endings or NUL characters");

  // Tools.
  TARVEX_CHECK(message_of<std::out_of_range>([] { check_tool_number(0, false); }) ==
               "Tool number must be between 1 and 15");
  // With zero allowed, the range becomes 0 to 15, so 16 is out of range either way.
  TARVEX_CHECK(message_of<std::out_of_range>([] { check_tool_number(16, true); }) ==
               "Tool number must be between 0 and 15");
  TARVEX_CHECK(tl_set_statement(1, "P10") == "TLSet 1, P10");
  TARVEX_CHECK(message_of<std::out_of_range>([] { tl_set_statement(16, ""); }) ==
               "Tool number must be between 1 and 15");
  // Metres become millimetres (0.01 to 10), and the three angles are reversed (10,20,30 to
  // 30,20,10).
  TARVEX_CHECK((native_point_from_tcp_pose({0.01, 0.02, 0.03, 10, 20, 30}) ==
                std::vector<double>{10, 20, 30, 30, 20, 10}));
  // This converts in the opposite direction: millimetres to metres, and the angle order reversed
  // back.
  TARVEX_CHECK((tcp_pose_from_native_point({10, 20, 30, 30, 20, 10}) ==
                std::vector<double>{0.01, 0.02, 0.03, 10, 20, 30}));

  // Controller IK and the cuboid.
  const std::vector<double> reference{0, 10, 20, 0, 30, 0};
  // The least-joint-motion flag wraps the point in LJM with the reference joints as AglToPls.
  TARVEX_CHECK(pagl_point_text({400, 0, 300, 0, 90, 180}, true, reference) ==
               "LJM(XY(400,0,300,0,90,180),AglToPls(0,10,20,0,30,0))");
  TARVEX_CHECK(pagl_query("XY(1,2,3,4,5,6)", 3) == "Print PAgl(XY(1,2,3,4,5,6),3)");
  // A reference joint list is refused when least_joint_motion is false.
  TARVEX_CHECK(message_of<std::invalid_argument>([] {
                 pagl_point_text({1, 2, 3, 4, 5, 6}, false, std::vector<double>{1});
               }) == "reference_joint_positions requires least_joint_motion");
  // XYLim lists min,max per axis, in the order x, y, z.
  TARVEX_CHECK(xylim_statement(cuboid_bounds({-500, -400, 0}, {500, 400, 800})) ==
               "XYLim -500,500,-400,400,0,800");
  // Equal y corners (0 and 0) are not strictly ordered, so the cuboid is refused.
  TARVEX_CHECK(message_of<std::invalid_argument>([] { cuboid_bounds({0, 0, 0}, {1, 0, 1}); }) ==
               "Safety cuboid corners must be finite and strictly ordered on every axis");
  return tarvex::test::finish();
}
