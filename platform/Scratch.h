#pragma once
// Temporary files this program makes for sending (folder archives, texts):
// kept in a private folder of this run (0700, files 0600) inside the system's
// temporary directory, each removed as soon as nothing needs it any more.
// Folders that earlier runs left behind (a crash, a kill) are removed when
// this run makes its own.
#include <filesystem>
#include <memory>
#include <string>

namespace Scratch {

// This run's folder, made on first use. Throws std::system_error when the
// temporary directory cannot hold it.
const std::filesystem::path& folder();

// Removes the folders in `temporary` that runs which have ended left behind;
// folders of runs still going are left alone. folder() calls it first.
void removeAbandoned(const std::filesystem::path& temporary);

// A temporary file `name`, alone in a fresh subfolder of this run's folder
// so that its name can be any name. The file and its subfolder go when the
// last holder lets go of it.
class File {
public:
    static std::shared_ptr<File> make(const std::string& name);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    explicit File(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace Scratch
