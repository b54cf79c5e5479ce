// The executable as scripts use it: ready lines on stdout, ports chosen by the system, and a clean
// stop on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "devstack/helpers.h"
#include "testutil/tempdir.h"

namespace veldrin::devstack {
namespace {

TEST(DevstackProcess, AllStartsOnFreePortsAndStopsOnSigterm) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    close(out[1]);
    execl(VELDRIN_DEVSTACK_BIN, VELDRIN_DEVSTACK_BIN, "all", "--controlplane", "127.0.0.1:0", "--relay", "127.0.0.1:0",
          "--public", "127.0.0.1:0", "--mockmodel", "127.0.0.1:0", "--demo-password", "pw",
          static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit leaves without running the exit handlers or flushing
    // the stdio buffers copied from the test process by fork.
    _exit(127);
  }
  // The parent has to give up its copy of the write end. fgets reports end of file only once no
  // writer is left, so with this copy open a child that died early would leave the loop below
  // waiting forever.
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  std::string lines;
  char buf[512];
  while (fgets(buf, sizeof buf, f)) {
    lines += buf;
    if (std::string(buf).starts_with("devstack ready")) break;
  }
  ASSERT_NE(lines.find("devstack ready"), std::string::npos) << lines;
  EXPECT_NE(lines.find("demo / (password from --demo-password)"), std::string::npos)
      << "a chosen password is not shown";
  EXPECT_EQ(lines.find("/ pw\n"), std::string::npos);

  // The port of "<prefix>http://127.0.0.1:PORT" in the output, or 0.
  auto portAfter = [&](const std::string& prefix) {
    auto at = lines.find(prefix + "http://127.0.0.1:");
    return at == std::string::npos ? 0 : std::atoi(lines.c_str() + at + prefix.size() + 17);
  };
  int cpPort = portAfter("controlplane listening on ");
  ASSERT_GT(cpPort, 0) << lines;
  EXPECT_EQ(testing::Post(cpPort, "/api/auth/login", {{"username", "demo"}, {"password", "pw"}}).status, 200);
  int publicPort = portAfter(", public endpoint ");
  EXPECT_GT(publicPort, 0) << lines;
  EXPECT_EQ(testing::Call(publicPort, "GET", "/v1/models").status, 200);
  EXPECT_GT(portAfter("mockmodel listening on "), 0) << lines;

  kill(pid, SIGTERM);
  int status = 0;
  // WNOHANG lets the wait be polled with a limit. If it runs out, SIGKILL and a blocking waitpid
  // still reap the child before the test fails.
  bool exited = testutil::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30));
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  // Closed after the child is gone, because a write to a pipe without a reader raises SIGPIPE and
  // could spoil the exit status.
  fclose(f);
  ASSERT_TRUE(exited);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace veldrin::devstack
