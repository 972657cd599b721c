// The probe roles only decode their argument and hand over to the module that owns them; the
// runtime probe also prints its record.
#include "cli/dispatch_probes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "backends/audio_cpp/provider_probe.hpp"
#include "backends/audio_cpp/worker.hpp"
#include "base/fd.hpp"
#include "config/backend.hpp"
#include "runtime_inventory/isolated_probe.hpp"
#include "runtime_inventory/npu_preparation.hpp"

namespace kestrune::cli {

namespace {

// Keeps descriptor 1 for the record alone: a private duplicate carries the line and descriptor 1
// now reaches standard error, so whatever a native library prints cannot corrupt the record.
Result<Fd> take_stdout() {
  int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return fail_os("duplicate probe standard output");
  Fd record(fd);
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return fail_os("redirect probe standard output");
  return record;
}

}  // namespace

Result<void> run_audiocpp_probe(const TopCommand::AudioCppProbe& args) {
  return audio_cpp::run_provider_probe(args.spec);
}

Result<void> run_inventory_probe(const TopCommand::InventoryProbe& args) {
  TRY(audio_cpp::disable_core_dumps());
  Fd record = TRY(take_stdout());
  backend::BackendConfig candidate = TRY(backend::BackendConfig::from_json_text(args.candidate));
  runtime_inventory::Probe result = runtime_inventory::child(candidate);
  std::string line = TRY(runtime_inventory::to_compact(result));
  line += '\n';
  return write_all(record.get(), line);
}

Result<void> run_npu_precompile(const TopCommand::NpuPrecompile& args) {
  TRY(audio_cpp::disable_core_dumps());
  // The frame travels on a private duplicate; whatever the NPU compiler prints lands on standard
  // error and cannot split it.
  Fd frame = TRY(take_standard_output());
  runtime_inventory::NpuPreparationRequest request =
      TRY(runtime_inventory::NpuPreparationRequest::parse(args.request));
  supertonic::NpuNativePreparation result = TRY(runtime_inventory::npu_child(std::move(request)));
  return runtime_inventory::write_npu_preparation_result(result, frame.get());
}

}  // namespace kestrune::cli
