/*
 * Turns a job's state into progress text on standard error. On a terminal, show passes the job to
 * draw, which remembers it and prints what line builds from standing, size and duration; the
 * resize handler draws that remembered job again. Elsewhere show compares the code and standing
 * with the last ones and prints only news. Call end before writing other output.
 */
#include "cli/Progress.h"

#include <glib-unix.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "platform/Terminal.h"
#include "platform/Words.h"

namespace Commands {

std::string size(double bytes) { return Words::size(bytes); }

// Rounds to whole seconds, at least 1, and drops the seconds from an hour up: 3725 gives 1 ч 2
// мин.
std::string duration(double seconds) {
    auto total = static_cast<std::int64_t>(std::max(1.0, std::round(seconds)));
    if (total >= 3600) return std::to_string(total / 3600) + " ч " + std::to_string(total % 3600 / 60) + " мин";
    if (total >= 60) return std::to_string(total / 60) + " мин " + std::to_string(total % 60) + " с";
    return std::to_string(total) + " с";
}

std::string standing(const JobView& job) {
    if (job.status == JobStatus::waiting) {
        if (job.incoming()) return "Связь прервалась. Ждём, когда отправитель продолжит…";
        if (job.phase == JobPhase::reconnecting) return "Связь прервалась. Подключаемся снова…";
        if (job.phase == JobPhase::asking) return "Ждём ответа на том устройстве…";
        return "Подключаемся…";
    }
    if (job.stalled) return job.incoming() ? "Отправитель не отвечает…" : "Устройство не отвечает…";
    if (job.from > 0) return "Продолжено с " + size(static_cast<double>(job.from));
    return "";
}

ProgressView::ProgressView() {
    if (!tty_) return;
    // GLib calls this from the main loop, not inside the signal handler, so it may allocate and
    // print. It holds a bare pointer to the view, hence the removal in the destructor.
    resized_ = g_unix_signal_add(
        SIGWINCH,
        [](gpointer self) -> gboolean {
            auto* view = static_cast<ProgressView*>(self);
            // After end nothing is drawn, so a resize does not bring the line back.
            if (view->drawn_) view->draw(view->last_);
            return G_SOURCE_CONTINUE;
        },
        this);
}

ProgressView::~ProgressView() {
    if (resized_) g_source_remove(resized_);
}

void ProgressView::show(const JobView& job) {
    if (tty_) return draw(job);
    const std::string& code = job.code;
    if (!code.empty() && code != code_) std::cerr << "Код проверки: " << code << "\n";
    // An empty code keeps the old one, so the same code coming back is not printed twice. The
    // standing below is forgotten when empty, so a second stall is reported again.
    code_ = code.empty() ? code_ : code;
    const std::string now = standing(job);
    if (!now.empty() && now != said_) std::cerr << now << "\n";
    said_ = now;
}

void ProgressView::end() {
    if (tty_ && drawn_) std::fprintf(stderr, "\r\033[K");
    drawn_ = false;
    std::fflush(stderr);
}

std::string ProgressView::line(const JobView& job, int columns) {
    double total = static_cast<double>(job.total);
    double done = static_cast<double>(job.done);
    double fraction = total > 0 ? std::min(1.0, done / total) : 0;
    // The bar gives way first on a narrow terminal.
    const int barWidth = columns >= 110 ? 30 : columns >= 70 ? 12 : 0;
    // The fraction never exceeds 1, so the count of dashes cannot go negative. At 80 columns a
    // half-done job gets 6 of 12 marks.
    const int filled = static_cast<int>(std::round(fraction * barWidth));
    std::string text;
    if (barWidth)
        text = "[" + std::string(static_cast<size_t>(filled), '#') +
               std::string(static_cast<size_t>(barWidth - filled), '-') + "] ";
    std::string state = standing(job);
    double speed = job.speed;
    if (state.empty() && speed > 0) {
        state = size(speed) + "/с";
        if (total > done) state += ", осталось " + duration((total - done) / speed);
    }
    const std::string& code = job.code;
    // The percentage is cut, not rounded: 999 of 1000 bytes shows 99%, though the bar is already
    // full.
    text += std::to_string(static_cast<int>(fraction * 100)) + "%  " + size(done) + " из " + size(total) + "  " +
            state + "  код " + (code.empty() ? "····" : code) + "  " + Terminal::printable(job.title);
    // The last column stays empty: writing into it wraps on some terminals.
    return Terminal::fitted(text, columns - 1);
}

void ProgressView::draw(const JobView& job) {
    last_ = job;
    std::fprintf(stderr, "\r\033[K%s", line(job, Terminal::columns(STDERR_FILENO)).c_str());
    std::fflush(stderr);
    drawn_ = true;
}

}  // namespace Commands
