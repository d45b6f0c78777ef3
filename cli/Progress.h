#pragma once
// How a running job is shown: on a terminal one line redrawn in place, cut
// to the terminal's width (a line that wraps is left behind at every redraw)
// and drawn again when the window is resized; into a pipe or a file a plain
// line whenever the code or the job's standing changes.
#include <glib.h>
#include <unistd.h>

#include <string>

#include "engine/States.h"

namespace Commands {

std::string size(double bytes);
std::string duration(double seconds);
// What a job waits for or how it stands, in the page's words; "" while its
// bytes simply move.
std::string standing(const JobView& job);

class ProgressView {
public:
    ProgressView();
    ~ProgressView();
    ProgressView(const ProgressView&) = delete;
    ProgressView& operator=(const ProgressView&) = delete;

    void show(const JobView& job);
    // Clears the drawn line, so that other output starts on a clean one.
    void end();

    // The progress line for a terminal `columns` wide.
    static std::string line(const JobView& job, int columns);

private:
    void draw(const JobView& job);

    const bool tty_ = ::isatty(STDERR_FILENO);
    bool drawn_ = false;
    JobView last_;
    guint resized_ = 0;
    std::string code_;
    std::string said_;
};

}  // namespace Commands
