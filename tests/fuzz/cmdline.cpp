// Command lines: the kernel's (the root device) and a process's (zero-separated arguments).

#include "agent/data/data_std_disk.h"
#include "agent/data/data_std_processes.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  std::optional<std::string> root = data::parseRootParameter(text);
  FUZZ_CHECK(root.has_value() == (text.find("root=") != std::string_view::npos));
  // A bare "root=" must still give a value, an empty one, because the check above asks only
  // whether the text occurs.
  if (root) {
    FUZZ_CHECK(root->find(' ') == std::string::npos && root->find('\n') == std::string::npos);
    // The value must directly follow some "root=" in the text.
    FUZZ_CHECK(text.find("root=" + *root) != std::string_view::npos);
  }
  std::string command = data::getNullTerminatedString(text);
  FUZZ_CHECK(command.find('\0') == std::string::npos);
  // The command is an unaltered prefix: "ls\0-l" can give "ls", not "ls -l".
  FUZZ_CHECK(text.substr(0, command.size()) == command);

  common::Data d;
  auto p = std::make_unique<common::DataProcess>();
  p->Command = command;
  p->Name = root.value_or("");
  d.Processes.push_back(std::move(p));
  fuzz::EncodeAndParse(d);
  return 0;
}
