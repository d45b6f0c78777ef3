#include "engine/Outbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iterator>
#include <span>
#include <string_view>
#include <utility>

#include "platform/FileDescriptor.h"
#include "platform/Threads.h"
#include "platform/Unicode.h"
#include "transfer/FolderArchive.h"

namespace {

// Whether `text` is already in the form lexically_normal gives: no "." or
// ".." part, no empty one, no separator at the end. Most chosen paths are,
// and normalising builds the path again part by part, which thousands of
// files feel.
bool plainlyNormal(std::string_view text) {
    if (text.empty() || text.back() == '/' || text.find("//") != std::string_view::npos) return false;
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t end = std::min(text.find('/', start), text.size());
        std::string_view part = text.substr(start, end - start);
        if (part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// The path in the form lexically_normal gives, without a separator at the end.
std::string normalised(std::string&& text) {
    if (plainlyNormal(text)) return std::move(text);
    std::filesystem::path path = std::filesystem::path(text).lexically_normal();
    if (!path.has_filename()) path = path.parent_path();
    return path.native();
}

// Examines items, taking their paths (most are already the path that
// goes); the last problem wins.
Outbox::Examined examineRange(std::span<std::string> paths) {
    Outbox::Examined examined;
    std::vector<Selection::Entry>& prepared = examined.items;
    std::string& problem = examined.problem;
    prepared.reserve(paths.size());
    for (std::string& chosen : paths) {
        std::string path = normalised(std::move(chosen));
        // One stat per item: thousands of files may be chosen at once.
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) continue;
        std::string shown = Unicode::validUTF8(std::string_view(path).substr(path.rfind('/') + 1));
        if (S_ISDIR(info.st_mode)) {
            // A folder goes as a zip archive made while it is sent; planning
            // it here tells its size and finds what cannot be read.
            try {
                auto archive = Transfer::FolderArchive::plan(path);
                std::int64_t size = archive->size();
                prepared.push_back({OutFile{std::move(path), shown + ".zip", size, 0, std::move(archive)}});
            } catch (const std::exception&) {
                problem = "Не удалось прочитать папку «" + shown + "»";
            }
            continue;
        }
        if (!S_ISREG(info.st_mode) || ::access(path.c_str(), R_OK) != 0) {
            problem = "Нет доступа к «" + shown + "»";
            continue;
        }
        // The name offered is text; the bytes are still read from the real path.
        prepared.push_back({OutFile{std::move(path), std::move(shown), static_cast<std::int64_t>(info.st_size),
                                    static_cast<std::int64_t>(info.st_mtim.tv_sec)}});
    }
    return examined;
}

}  // namespace

// The text to send as a private temporary file; null when it cannot be written.
std::shared_ptr<Scratch::File> Outbox::textFile(const std::string& text) {
    try {
        auto file = Scratch::File::make("text.txt");
        FileDescriptor out(::open(file->path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (out.get() < 0) return nullptr;
        for (std::size_t written = 0; written < text.size();) {
            ssize_t n = ::write(out.get(), text.data() + written, text.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return nullptr;
            written += static_cast<std::size_t>(n);
        }
        return ::close(out.release()) == 0 ? file : nullptr;
    } catch (const std::exception&) {
        return nullptr;
    }
}

Outbox::Examined Outbox::examine(std::vector<std::string> paths) {
    // Thousands of chosen files each cost system calls that wait on the
    // kernel alone, so a few threads share them, each a stretch of the list,
    // and the stretches join in order.
    std::vector<Examined> results(Threads::stretches);
    Threads::inStretches(paths.size(), [&](std::size_t stretch, std::size_t begin, std::size_t end) {
        results[stretch] = examineRange(std::span(paths).subspan(begin, end - begin));
    });
    Examined all;
    std::size_t count = 0;
    for (const Examined& part : results) count += part.items.size();
    all.items.reserve(count);
    for (Examined& part : results) {
        std::move(part.items.begin(), part.items.end(), std::back_inserter(all.items));
        if (!part.problem.empty()) all.problem = std::move(part.problem);
    }
    return all;
}

bool Outbox::add(std::vector<std::string> paths, std::function<void(Examined)> ready) {
    ++preparing_;
    // Items are examined in parallel but join the selection in the order the
    // user added them.
    auto finished = std::make_shared<std::promise<void>>();
    std::shared_future<void> previous = std::exchange(lastAdd_, finished->get_future().share());
    bool started =
        Threads::startDetached([paths = std::move(paths), previous, finished, ready = std::move(ready)]() mutable {
            Examined examined = examine(std::move(paths));
            if (previous.valid()) previous.wait();
            ready(std::move(examined));
            finished->set_value();
        });
    if (!started) {
        finished->set_value();
        --preparing_;
    }
    return started;
}

std::string Outbox::added(Examined examined) {
    --preparing_;
    selection_.reserve(examined.items.size());
    for (Selection::Entry& item : examined.items) selection_.add(std::move(item));
    return std::move(examined.problem);
}

std::optional<Outbox::Chosen> Outbox::chosen() const {
    if (selection_.empty()) return std::nullopt;
    Chosen chosen;
    const std::vector<Selection::Entry>& entries = selection_.entries();
    chosen.files.reserve(entries.size());
    chosen.taken.reserve(entries.size());
    for (const Selection::Entry& entry : entries) {
        chosen.files.push_back(entry.file);
        chosen.taken.push_back(entry.file.path);
    }
    chosen.title = chosen.files.front().name;
    if (entries.size() <= Job::sourcesKept)
        for (const Selection::Entry& entry : entries) chosen.sources.emplace_back(entry.file.path);
    return chosen;
}
