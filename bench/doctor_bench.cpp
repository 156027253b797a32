// The time GET /doctor takes on this machine, against the 200 ms it may take.
//
// The baseline is one plain pass over the process table reading each process's name, as a
// process lister does; the figure is DoctorHandler on the real system (every host check, the
// holders of the listed ports from every process's open files) against it, each the median of
// many runs. The listed ports are pseudo-terminals held open by another process, so that the
// holder search finds each of them.
//
// Usage: doctor_bench [runs] [ports]   (default: 50 runs, 4 ports)

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "doctor/designer_log.h"
#include "doctor/doctor_handler.h"
#include "support/recording_writer.h"
#include "support/test_console.h"

#include "median.h"

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  const int portCount = argc > 2 ? std::atoi(argv[2]) : 4;

  std::vector<std::string> ports;
  std::vector<int> fds;
  for (int i = 0; i < portCount; ++i) {
    int master = -1, slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return 1;
    ports.push_back(name);
    fds.push_back(master);
    fds.push_back(slave);
  }
  // A process that is no descendant of this one keeps the slaves open (the program's own
  // process tree never counts as a holder): a child starts it and ends at once, so that it is
  // handed to the init process.
  int pidPipe[2];
  if (::pipe(pidPipe) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    pid_t holder = ::fork();
    if (holder == 0) {
      for (;;) ::pause();
    }
    (void)!::write(pidPipe[1], &holder, sizeof holder);
    ::_exit(0);
  }
  pid_t holder = -1;
  if (::read(pidPipe[0], &holder, sizeof holder) != sizeof holder) return 1;
  ::waitpid(child, nullptr, 0);

  tw::doctor::SystemRoots roots;
  roots.selfPid = static_cast<long>(::getpid());
  tw::doctor::PortMemory memory;
  memory.remember(ports);
  twtest::TestConsole console;
  tw::doctor::DesignerLog designer(console.console(), tw::platform::realEnv());
  const tw::doctor::DoctorHandler handler(roots, memory, designer);

  std::size_t processes = 0;
  double lister = medianMs(runs, [&] {
    processes = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream comm(it->path() / "comm");
      std::string line;
      std::getline(comm, line);
      ++processes;
    }
  });
  std::size_t found = 0;
  double doctor = medianMs(runs, [&] {
    twtest::RecordingWriter w;
    tw::http::Request r;
    handler(w, r);
    found = 0;
    for (std::size_t at = 0; (at = w.body.find("\"problem\"", at)) != std::string::npos; ++at)
      ++found;
  });

  ::kill(holder, SIGKILL);
  for (int fd : fds) ::close(fd);

  std::printf("%-44s %10s\n", ("median of " + std::to_string(runs) + " runs").c_str(), "ms");
  std::printf("%-44s %10.2f\n",
              ("process names listed (" + std::to_string(processes) + " processes)").c_str(),
              lister);
  std::printf("%-44s %10.2f\n",
              ("DoctorHandler (" + std::to_string(portCount) + " ports, " + std::to_string(found) +
               " problems)")
                  .c_str(),
              doctor);
  std::printf("DoctorHandler / process names listed: %.2f; %.1f%% of the 200 ms it may take\n",
              doctor / lister, doctor / 2.0);
  return 0;
}
