// Cost of the message codec on the relay's hot path: the routing read that
// every relayed message takes, and the full decode and encode of the
// messages that the server reads or builds itself.
#include <benchmark/benchmark.h>

#include "vaku/vaku.hpp"

namespace {

VakuMessage tty() { return {.Version = 2, .Type = VakuMessage_TTY, .Sid = std::string(32, 'a'), .Data = "ls -l\r"}; }

VakuMessage upfileChunk() {
  return {.Version = 2,
          .Type = VakuMessage_UPFILE,
          .Sid = std::string(32, 'a'),
          .Code = VakuMessage_FILEDATA,
          .Data = std::string(8192, 'x')};
}

// The entries differ in name length, flag and size, and i % 5 == 0 sets the flag on 40 of the 200.
VakuMessage listing() {
  VakuMessage m{.Version = 2, .Type = VakuMessage_DOWNFILE, .Sid = std::string(32, 'a')};
  for (int i = 0; i < 200; ++i)
    m.Filelist.push_back({"file-" + std::to_string(i) + ".log", i % 5 == 0, 1529335212u + i, 4096u * i});
  return m;
}

// LANG has an empty value, so an environment entry without a value is encoded too.
VakuMessage commandRequest() {
  return {.Version = 2,
          .Type = VakuMessage_COMMAND,
          .Name = "ls",
          .Id = 17,
          .Username = "root",
          .Password = "secret",
          .Params = {"-l", "/tmp"},
          .Env = {{"PATH", "/bin:/usr/bin"}, {"LANG", ""}}};
}

VakuMessage commandReply() {
  return {.Version = 2,
          .Type = VakuMessage_COMMAND,
          .Code = -1,
          .Id = 17,
          .StdOut = std::string(2000, 'o'),
          .StdErr = "warning\n"};
}

// The message is built and encoded once, before the loop, so only the routing read is timed.
// DoNotOptimize keeps the unused result alive; without it the compiler could drop the call.
void route(benchmark::State& state, VakuMessage (*make)()) {
  const std::string bytes = VakuMessageInit(make());
  for (auto _ : state) benchmark::DoNotOptimize(VakuRouteDecode(bytes));
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

void decode(benchmark::State& state, VakuMessage (*make)()) {
  const std::string bytes = VakuMessageInit(make());
  // Declared outside the loop, so its construction is not timed and each pass after the first is
  // handed the same object again.
  VakuMessage m;
  for (auto _ : state) benchmark::DoNotOptimize(VakuMessageDecode(bytes, m));
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

// Sets no byte count, so these cases report time per message and no throughput.
void encode(benchmark::State& state, VakuMessage (*make)()) {
  const VakuMessage m = make();
  for (auto _ : state) benchmark::DoNotOptimize(VakuMessageInit(m));
}

// The second argument only names the case in the report, here route/tty; the third is the function
// that makes its message.
BENCHMARK_CAPTURE(route, tty, tty);
BENCHMARK_CAPTURE(route, upfile_8k, upfileChunk);
BENCHMARK_CAPTURE(route, listing_200, listing);
BENCHMARK_CAPTURE(decode, tty, tty);
BENCHMARK_CAPTURE(decode, command_reply, commandReply);
BENCHMARK_CAPTURE(decode, listing_200, listing);
// A lambda without captures converts to the plain function pointer that encode takes.
BENCHMARK_CAPTURE(encode, loginack,
                  [] { return VakuMessage{.Version = 2, .Type = VakuMessage_LOGINACK, .Sid = std::string(32, 'a')}; });
BENCHMARK_CAPTURE(encode, command_request, commandRequest);
BENCHMARK_CAPTURE(encode, upfile_8k, upfileChunk);

}  // namespace

BENCHMARK_MAIN();
