#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace tessary::platform {

// Where the machine's identifier comes from: the one machine-specific input of the storage key.
class MachineIdSource {
 public:
  virtual ~MachineIdSource() = default;
  // The identifier's text as stored (untrimmed), or the system's text for why it cannot be read.
  virtual std::expected<std::string, std::string> read() const = 0;
};

// The systemd machine id, "/etc/machine-id" unless told otherwise.
class LinuxMachineIdSource final : public MachineIdSource {
 public:
  explicit LinuxMachineIdSource(std::filesystem::path path = "/etc/machine-id");
  std::expected<std::string, std::string> read() const override;

 private:
  std::filesystem::path path_;
};

// A fixed answer: an identifier, or a failure with its text.
class FixedMachineIdSource final : public MachineIdSource {
 public:
  static FixedMachineIdSource value(std::string id) {
    return FixedMachineIdSource(true, std::move(id));
  }
  static FixedMachineIdSource failure(std::string error) {
    return FixedMachineIdSource(false, std::move(error));
  }
  std::expected<std::string, std::string> read() const override;

 private:
  FixedMachineIdSource(bool ok, std::string text) : ok_(ok), text_(std::move(text)) {}
  bool ok_;
  std::string text_;
};

}  // namespace tessary::platform
