#pragma once
// A fake PCI device directory for the hardware scan: one subdirectory per device with vendor and
// class files and, optionally, a driver link or file.
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/harness.hpp"

namespace kestrune::testing {

class PciTree {
 public:
  const std::string& root() const { return dir_.path(); }

  void device(const std::string& address, const std::string& vendor,
              const std::optional<std::string>& klass,
              const std::optional<std::string>& driver_link = std::nullopt) {
    std::filesystem::path d = std::filesystem::path(root()) / address;
    std::filesystem::create_directories(d);
    write(d / "vendor", vendor);
    if (klass) write(d / "class", *klass);
    if (driver_link)
      std::filesystem::create_symlink("../../../bus/pci/drivers/" + *driver_link, d / "driver");
  }
  void driver_file(const std::string& address, const std::string& contents) {
    write(std::filesystem::path(root()) / address / "driver", contents);
  }
  static void write(const std::filesystem::path& p, const std::string& contents) {
    std::ofstream(p) << contents;
  }

 private:
  TempDir dir_;
};

}  // namespace kestrune::testing
