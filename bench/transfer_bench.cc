// Download, checksum and extraction speed next to the standard tools on the same files, in one
// run:
//   cmake --build build --target transfer_bench && build/transfer_bench
// Work files (256 MiB of partly compressible data, its zip and tar.gz) go to $TAVIK_BENCH_DIR,
// default /dev/shm, and are deleted at the end. Times are wall-clock, since the tools run as
// child processes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "logging/logger.h"
#include "utils/archive.h"
#include "utils/checksum.h"
#include "utils/download.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kFiles = 16;
constexpr std::size_t kFileSize = 16 << 20;  // 16 x 16 MiB = 256 MiB

// Discards log lines, so that logging costs nothing here.
class NullWriter : public tavik::logging::Writer {
 public:
  tavik::base::Status Write(std::string_view) override { return {}; }
};

// Any nonzero status from the shell ends the whole process, so a missing tool or failed command
// stops every benchmark.
void Run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

// Owns the work directory: the data, its archives and one output directory per run.
class Workspace {
 public:
  // Created once on first call and never destroyed, so the files are removed only by an explicit
  // Remove.
  static Workspace& Get() {
    static Workspace* w = new Workspace();
    return *w;
  }
  ~Workspace() = default;

  const fs::path& root() const { return root_; }
  std::string data() const { return (root_ / "data.bin").string(); }
  std::string zip() const { return (root_ / "pkg.zip").string(); }
  std::string tgz() const { return (root_ / "pkg.tar.gz").string(); }
  std::string out() const { return (root_ / "out").string(); }
  // Leaves an empty output directory, so each timed run extracts or downloads into a clean tree.
  void ClearOut() {
    fs::remove_all(out());
    fs::create_directories(out());
  }
  // The server must be stopped before the join, because listen_after_bind blocks its thread until
  // stop.
  void Remove() {
    if (server_) {
      server_->stop();
      server_thread_.join();
    }
    fs::remove_all(root_);
  }
  // The data file over HTTP on 127.0.0.1, streamed from disk: its URL.
  std::string DataURL() {
    // The server starts on the first call; later calls reuse it and its port.
    if (!server_) {
      server_ = std::make_unique<httplib::Server>();
      std::string path = data();
      server_->Get("/data.bin", [path](const httplib::Request&, httplib::Response& res) {
        // The descriptor is shared between the content provider and the release callback, which
        // closes it when the response is done.
        auto fd = std::make_shared<int>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        res.set_content_provider(
            fs::file_size(path), "application/octet-stream",
            [fd](size_t offset, size_t length, httplib::DataSink& sink) {
              // Each call reads at most 256 KiB at the requested offset; returning false at end of
              // file or on a read or sink error ends the response.
              std::string buf(std::min<size_t>(length, 256 << 10), '\0');
              ssize_t n = ::pread(*fd, buf.data(), buf.size(), static_cast<off_t>(offset));
              return n > 0 && sink.write(buf.data(), static_cast<size_t>(n));
            },
            [fd](bool) { ::close(*fd); });
      });
      // Binds to a free loopback port and records it for the URL.
      port_ = server_->bind_to_any_port("127.0.0.1");
      // Waits until the listener is running so the first request cannot arrive before it.
      server_thread_ = std::thread([this] { server_->listen_after_bind(); });
      while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "http://127.0.0.1:" + std::to_string(port_) + "/data.bin";
  }

 private:
  Workspace() {
    const char* base = std::getenv("TAVIK_BENCH_DIR");
    // mkdtemp replaces the trailing XXXXXX in place, which is why the string's buffer is passed.
    std::string tmpl = std::string(base != nullptr ? base : "/dev/shm") + "/tavik-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::exit(1);
    root_ = tmpl;
    // Alternating 64 KiB runs of random bytes and of text drawn from a small vocabulary: about
    // what a package of executables and resources compresses like.
    std::mt19937_64 gen(42);
    static const char* kWords[] = {"agent ", "probe ", "latency ", "packet ", "route ",
                                   "interface ", "metric ", "sample\n"};
    fs::create_directories(root_ / "tree/pkg");
    std::string chunk(64 << 10, '\0');
    for (std::size_t f = 0; f < kFiles; ++f) {
      std::ofstream out(root_ / "tree/pkg" / ("file" + std::to_string(f) + ".bin"),
                        std::ios::binary);
      for (std::size_t done = 0; done < kFileSize; done += chunk.size()) {
        // Even-numbered 64 KiB chunks are random and odd ones are text, so each 16 MiB file holds
        // 128 of each. The chunk size is a multiple of 8, so the 8-byte copies never run past the
        // end.
        if ((done / chunk.size()) % 2 == 0) {
          for (std::size_t i = 0; i < chunk.size(); i += 8) {
            uint64_t v = gen();
            std::memcpy(&chunk[i], &v, 8);
          }
        } else {
          std::size_t i = 0;
          while (i < chunk.size()) {
            const char* w = kWords[gen() % 8];
            // The last word of a text chunk is cut off at the chunk boundary.
            for (; *w != '\0' && i < chunk.size(); ++w) chunk[i++] = *w;
          }
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    }
    // The joined files make up the 256 MiB data file; the zip and tar.gz hold the same files under
    // pkg.
    Run("cat " + (root_ / "tree/pkg").string() + "/* > " + data());
    Run("cd " + (root_ / "tree").string() + " && zip -q -r " + zip() + " pkg");
    Run("cd " + (root_ / "tree").string() + " && tar -czf " + tgz() + " pkg");
    // Only data.bin and the two archives stay in the root.
    fs::remove_all(root_ / "tree");
  }

  fs::path root_;
  std::unique_ptr<httplib::Server> server_;
  std::thread server_thread_;
  int port_ = 0;
};

void BM_ValidateChecksum(benchmark::State& state) {
  auto& w = Workspace::Get();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tavik::utils::ValidateChecksum(w.data(), "0"));
  }
  // Each iteration covers the full 256 MiB, which is 268,435,456 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFiles * kFileSize));
}

void BM_OpensslDgst(benchmark::State& state) {
  auto& w = Workspace::Get();
  for (auto _ : state) Run("openssl dgst -sha256 " + w.data() + " > /dev/null");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFiles * kFileSize));
}

template <bool kZip>
void BM_Extract(benchmark::State& state) {
  auto& w = Workspace::Get();
  for (auto _ : state) {
    state.PauseTiming();
    // Clearing runs with the timer paused, so only extraction is measured.
    w.ClearOut();
    state.ResumeTiming();
    auto s = kZip ? tavik::utils::UnzipFile(w.zip(), w.out()) : tavik::utils::UntarFile(w.tgz(), w.out());
    if (!s) state.SkipWithError(s.error().Message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFiles * kFileSize));
}

void BM_UnzipTool(benchmark::State& state) {
  auto& w = Workspace::Get();
  for (auto _ : state) {
    state.PauseTiming();
    w.ClearOut();
    state.ResumeTiming();
    Run("unzip -q -o " + w.zip() + " -d " + w.out());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFiles * kFileSize));
}

void BM_TarTool(benchmark::State& state) {
  auto& w = Workspace::Get();
  for (auto _ : state) {
    state.PauseTiming();
    w.ClearOut();
    state.ResumeTiming();
    Run("tar -xzf " + w.tgz() + " -C " + w.out());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFiles * kFileSize));
}

void BM_DownloadFile(benchmark::State& state) {
  auto& w = Workspace::Get();
  std::string url = w.DataURL();
  for (auto _ : state) {
    state.PauseTiming();
    w.ClearOut();
    state.ResumeTiming();
    auto path = tavik::utils::DownloadFile({}, url, "data.bin", w.out());
    if (!path) state.SkipWithError(path.error().Message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFiles * kFileSize));
}

void BM_CurlTool(benchmark::State& state) {
  auto& w = Workspace::Get();
  std::string url = w.DataURL();
  for (auto _ : state) {
    state.PauseTiming();
    w.ClearOut();
    state.ResumeTiming();
    // --noproxy keeps proxy settings from rerouting the loopback request, and -f makes an HTTP
    // error a nonzero exit, which Run turns into a process exit.
    Run("curl -sf --noproxy '*' -o " + w.out() + "/data.bin " + url);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFiles * kFileSize));
}

constexpr int kRepetitions = 5;
// One iteration per sample and five repetitions: each sample is a single full transfer, timed on
// the wall clock.
BENCHMARK(BM_DownloadFile)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions);
BENCHMARK(BM_CurlTool)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions);
BENCHMARK(BM_ValidateChecksum)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions);
BENCHMARK(BM_OpensslDgst)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions);
BENCHMARK(BM_Extract<true>)->Name("BM_UnzipFile")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions);
BENCHMARK(BM_UnzipTool)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions);
BENCHMARK(BM_Extract<false>)->Name("BM_UntarFile")->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions);
BENCHMARK(BM_TarTool)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(kRepetitions);

}  // namespace

int main(int argc, char** argv) {
  // Set before the workspace is built, so nothing logged during setup or the runs is written.
  tavik::logging::SetLoggerDest(std::make_shared<NullWriter>());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Builds the data and archives before any benchmark runs, so setup time falls inside none of
  // them.
  Workspace::Get();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Stops the HTTP server, if one was started, and deletes the work directory.
  Workspace::Get().Remove();
  return 0;
}
