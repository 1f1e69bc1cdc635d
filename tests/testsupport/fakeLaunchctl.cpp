// A tiny stand-in for the launchd control tool, started by the scheduler tests in place of
// the real one. Each run appends one line to the file "<argv[0]>.log":
//   <verb> <path> <state>
// where <state> is "absent" when no file is at <path>, else the file's content with every
// line feed written "\n", so a test sees what the task list held at each call. It exits
// with status 3 for an unload of a missing file (as the real tool reports an error there),
// else 0.
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(argv[i]) + " ";
  bool present = false;
  if (argc >= 3) {
    std::ifstream in(argv[2], std::ios::binary);
    present = in.good();
    if (present) {
      for (auto it = std::istreambuf_iterator<char>(in); it != std::istreambuf_iterator<char>();
           ++it) {
        line += *it == '\n' ? std::string("\\n") : std::string(1, *it);
      }
    }
  }
  if (!present) line += "absent";
  std::ofstream(std::string(argv[0]) + ".log", std::ios::app) << line << '\n';
  return (!present && argc >= 2 && std::string(argv[1]) == "unload") ? 3 : 0;
}
