// Running a program as a user would: its own process, in a folder, its output
// caught in files there.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace voxelwater::testing {

struct ProgramOutcome {
  int exitCode;  ///< 128 + N for a death by signal N
  std::string out;
  std::string err;
};

inline std::string FileText(const std::filesystem::path& _path) {
  std::ifstream file(_path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

/// Starts _words[0] with _words as its arguments in _folder, which must exist,
/// its output into the files stdout and stderr there.
inline pid_t StartProgram(std::vector<std::string> _words, const std::filesystem::path& _folder) {
  std::vector<char*> argv;
  for (std::string& word : _words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (_folder / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (_folder / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&actions, _folder.c_str());
  pid_t child = 0;
  int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0) << "cannot start " << _words.front();
  return child;
}

/// Waits for a program StartProgram() started in _folder, and reads its output.
inline ProgramOutcome WaitForProgram(pid_t _child, const std::filesystem::path& _folder) {
  int status = 0;
  waitpid(_child, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), FileText(_folder / "stdout"),
          FileText(_folder / "stderr")};
}

/// Runs _program with _arguments in _folder, which must exist, and waits for it.
inline ProgramOutcome RunProgram(const std::string& _program, const std::vector<std::string>& _arguments,
                                 const std::filesystem::path& _folder) {
  std::vector<std::string> words{_program};
  words.insert(words.end(), _arguments.begin(), _arguments.end());
  return WaitForProgram(StartProgram(std::move(words), _folder), _folder);
}

}  // namespace voxelwater::testing
