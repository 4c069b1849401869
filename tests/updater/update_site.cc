/*
 * Helpers for whole-program updater tests: a temporary tree with copies of the staged updater and
 * service, a key pair made by mkmirror, and a release folder that mkmirror build turns into a
 * signed mirror. Every program runs through RunWithDeadline with a 120-second limit, the service
 * with TZ set to UTC. MirrorServer starts python3 serving a mirror folder in a child process and
 * learns the port from the first line the child prints on a pipe; its destructor ends and reaps
 * that child. Reference bytes come from SENTAUR_STAGE_DIR, and database variants rewrite the build
 * field in place.
 */
#include "tests/updater/update_site.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/common/wait_until.h"

namespace {

constexpr int kDeadlineSeconds = 120;
// The database build is the four bytes at this offset, copied in host byte order.
constexpr size_t kBuildOffset = 20;

// Binds port 0 so the system picks a free port, prints it as one line, then serves. The file named
// by the second argument is answered with its full Content-Length but only half its bytes, and the
// connection is closed.
const char kServerScript[] = R"(import functools, http.server, os, sys
root, truncated = sys.argv[1], sys.argv[2]

class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        name = self.path.lstrip("/")
        if truncated and name == truncated:
            with open(os.path.join(root, name), "rb") as f:
                data = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[: len(data) // 2])
            self.close_connection = True
            return
        super().do_GET()

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=root))
print(server.server_address[1], flush=True)
server.serve_forever()
)";

// Strips only trailing newlines and spaces; the public key file ends with a newline.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Puts the program in front as argv[0]; with utc, the prepare hook sets TZ to UTC.
ProgramResult RunWithDeadline(const std::string& program, std::vector<std::string> arguments,
                              bool utc = false) {
  arguments.insert(arguments.begin(), program);
  ProgramOptions options;
  if (utc) options.prepare = [] { setenv("TZ", "UTC", 1); };
  return RunProgramSteps(program, arguments, {}, options, kDeadlineSeconds);
}

// Makes a key pair with mkmirror; returns the public key text.
std::string KeyGen(const std::string& secretFile, const std::string& publicFile) {
  // EXPECT rather than ASSERT, so a failed keygen is recorded and the caller still gets whatever
  // text the file holds.
  ProgramResult result = RunWithDeadline(MKMIRROR_PATH, {"keygen", secretFile, publicFile});
  EXPECT_EQ(result.status, 0) << result.output;
  return Trimmed(ReadFile(publicFile));
}

// Empty bytes remove the file, which is how Publish("", …) leaves the engine out; removing a
// missing file is not an error. Otherwise parent folders are made and the file is written anew.
void WriteOrRemove(const std::string& path, const std::string& bytes) {
  if (bytes.empty()) {
    std::filesystem::remove(path);
    return;
  }
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  fwrite(bytes.data(), 1, bytes.size(), file);
  fclose(file);
}

// Joins every file in the folder in directory order; with the error_code form a missing folder
// yields no entries, so a run that logged nothing gives empty text.
std::string ReadFolderFiles(const std::string& folder) {
  std::string text;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    text += ReadFile(entry.path().string());
  }
  return text;
}

}  // namespace

std::string ReferenceEngineBytes() { return ReadFile(SENTAUR_STAGE_DIR "/quorvae7/libE7_fbsdx64.so"); }
std::string ReferenceDatabaseBytes() { return ReadFile(SENTAUR_STAGE_DIR "/quorvae7/e7sigs.vdb"); }
std::string NewEngineBytes() { return ReferenceEngineBytes() + "\nanother engine build\n"; }

uint32_t ReferenceDatabaseBuild() {
  std::string bytes = ReferenceDatabaseBytes();
  uint32_t build = 0;
  // Needs at least 24 bytes; a shorter database gives build 0.
  if (bytes.size() >= kBuildOffset + 4) memcpy(&build, bytes.data() + kBuildOffset, 4);
  return build;
}

std::string DatabaseWithBuild(uint32_t build) {
  std::string bytes = ReferenceDatabaseBytes();
  // Writes the same four bytes; a database shorter than 24 bytes comes back unchanged.
  if (bytes.size() >= kBuildOffset + 4) memcpy(bytes.data() + kBuildOffset, &build, 4);
  return bytes;
}

bool Contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Lays out the tree, copies both programs and makes the mirror key last, so every site starts with
// a key pair of its own.
UpdateSite::UpdateSite() {
  for (const char* folder : {"base/bin", "base/quorvae7", "base/conf", "keys", "release"}) {
    std::filesystem::create_directories(folder_.path() + "/" + folder);
  }
  std::filesystem::copy_file(SENTAUR_STAGE_DIR "/bin/sentupd_fbsdx64", BaseFile("bin/sentupd_fbsdx64"));
  std::filesystem::copy_file(SENTAUR_STAGE_DIR "/bin/sentaur", BaseFile("bin/sentaur"));
  publicKey_ = KeyGen(SecretKeyFile(), folder_.path() + "/keys/mirror.pub");
}

std::string UpdateSite::OtherPublicKey() {
  // The counter gives each call new file names, since keygen refuses to overwrite an existing key.
  std::string name = folder_.path() + "/keys/other" + std::to_string(++otherKeys_);
  return KeyGen(name + ".key", name + ".pub");
}

void UpdateSite::Publish(const std::string& engine, const std::string& database) {
  std::string release = folder_.path() + "/release/";
  WriteOrRemove(release + "libE7_fbsdx64.so", engine);
  WriteOrRemove(release + "e7sigs.vdb", database);
  // Rebuilds the whole mirror from the release folder; ASSERT_EQ only returns from Publish, and
  // the caller goes on with the failure recorded.
  ProgramResult result = RunWithDeadline(MKMIRROR_PATH, {"build", release, MirrorFolder(), SecretKeyFile()});
  ASSERT_EQ(result.status, 0) << result.output;
}

void UpdateSite::Install(const std::string& name, const std::string& bytes) {
  WriteOrRemove(BaseFile("quorvae7/" + name), bytes);
}

void UpdateSite::WriteConfig(const std::string& mirror, const std::string& key, bool autoupdate) {
  // autoupdate becomes the enabled flag; the mirror and key are added only when not empty, so the
  // updater's checks for missing settings can be reached.
  std::string update = std::string(R"("enabled": )") + (autoupdate ? "true" : "false") + R"(, "log": "updlog")";
  if (!mirror.empty()) update += R"(, "mirror": ")" + mirror + "\"";
  if (!key.empty()) update += R"(, "public_key": ")" + key + "\"";
  folder_.Write("base/conf/sentaur.json",
                R"({"srv_config": {"port": 8080, "log": {"debug": true, "global": {"path": "log"}},)"
                R"( "autoupdate": {)" + update + R"(}}, "init_config": {}})");
}

ProgramResult UpdateSite::Update(const std::vector<std::string>& arguments) {
  return RunWithDeadline(BaseFile("bin/sentupd_fbsdx64"), arguments);
}

ProgramResult UpdateSite::Service(const std::vector<std::string>& arguments) {
  // The service runs in UTC.
  return RunWithDeadline(BaseFile("bin/sentaur"), arguments, true);
}

std::map<std::string, std::string> UpdateSite::EngineFolder() const {
  std::map<std::string, std::string> files;
  // Keyed by file name, dot files and the serial record included.
  for (const auto& entry : std::filesystem::directory_iterator(BaseFile("quorvae7"))) {
    files[entry.path().filename().string()] = ReadFile(entry.path().string());
  }
  return files;
}

// The updater's log is every file in updlog joined; the service writes one log file.
std::string UpdateSite::UpdateLogText() const { return ReadFolderFiles(BaseFile("updlog")); }
std::string UpdateSite::ServiceLogText() const { return ReadFile(BaseFile("log/splogfile.log")); }

MirrorServer::MirrorServer(const std::string& folder, const std::string& truncated) {
  std::string script = scratch_.Write("server.py", kServerScript);
  int fds[2];
  // If the pipe cannot be made, pid_ stays -1 and url_ empty.
  if (pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // In the child, stdout goes to the pipe's write end; 127 is the exit status when python3
    // cannot be started.
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execlp("python3", "python3", script.c_str(), folder.c_str(), truncated.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent closes its write end so that a child that dies shows up as end of file.
  close(fds[1]);
  std::string line;
  bool closed = false;
  // Waits up to one second for data, reads up to 64 bytes, and treats a read of zero or less as a
  // closed pipe.
  auto readSome = [&] {
    pollfd wait = {fds[0], POLLIN, 0};
    if (poll(&wait, 1, 1000) <= 0) return;
    char buffer[64];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) closed = true;
    if (n > 0) line.append(buffer, static_cast<size_t>(n));
  };
  if (pid_ > 0) {
    // Reads until a full line arrives or the pipe closes, for at most 120 seconds.
    RepeatUntil(readSome, [&] { return closed || line.find('\n') != std::string::npos; },
                kDeadlineSeconds);
  }
  close(fds[0]);
  // atoi("43127\n") gives 43127; no text or garbage gives 0, and url_ stays empty.
  int port = atoi(line.c_str());
  if (port > 0) url_ = "http://127.0.0.1:" + std::to_string(port) + "/";
}

MirrorServer::~MirrorServer() {
  if (pid_ <= 0) return;
  // Sends SIGTERM and waits for the child, retrying the wait when a signal interrupts it, so no
  // zombie is left.
  kill(pid_, SIGTERM);
  int status;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

