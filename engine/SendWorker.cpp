#include "engine/SendWorker.h"

#include "engine/Limits.h"
#include "platform/Unicode.h"
#include "transfer/FolderArchive.h"
#include "transfer/Transfer.h"
#include "transport/RFCOMMStream.h"
#include "transport/TCPStream.h"
#include "wire/ZintError.h"

namespace {

const char* const noAnswer = "Получатель не ответил вовремя";

// Folders are planned again as their send starts: what a folder holds then
// is what goes, and a change after that point fails the send clearly. A plan
// made a moment ago (Limits::freshPlan) already is that, and listing
// thousands of files again costs more than the rest of such a send.
std::vector<OutFile> replanned(std::vector<OutFile> files) {
    for (OutFile& file : files) {
        if (!file.source) continue;
        auto planned = std::dynamic_pointer_cast<Transfer::FolderArchive>(file.source);
        if (planned && std::chrono::steady_clock::now() - planned->planned() < Limits::freshPlan) continue;
        try {
            auto archive = Transfer::FolderArchive::plan(file.path);
            file.size = archive->size();
            file.source = std::move(archive);
        } catch (const std::system_error&) {
            throw ZintError("Не удалось прочитать папку «" +
                            Unicode::validUTF8(std::filesystem::path(file.path).filename().string()) + "»");
        }
    }
    return files;
}

}  // namespace

void SendWorker::run() {
    const PeerEntry& target = send_.target;
    std::optional<std::string> expect;
    // A device chosen from the list must be the one that takes the batch; at
    // a typed address, whoever answers does.
    if (target.link != Link::bluetooth && !target.id.empty()) expect = target.id;
    try {
        // Thousands of files are moved along, not copied.
        std::vector<OutFile> sending = replanned(std::move(send_.files));
        std::int64_t total = 0;
        for (const OutFile& file : sending) total += file.size;
        owner_.change([total](Job& job) { job.total = total; });
        // A selection larger than one offer may carry goes as several
        // batches, one after another, as one job with one progress.
        std::int64_t before = 0;
        Transfer::SendRequest request{
            .text = send_.text,
            .me = send_.me,
            .expect = expect,
            .connect = [this] { return connect(); },
            .flag = job_->flag,
            .status = [&](bool waiting, const std::string& code,
                          std::int64_t from) { status(waiting, code, from == 0 ? 0 : before + from); },
            .progress = [&](std::int64_t done, std::int64_t,
                            const std::string& name) { progress(before + done, name); },
            .accepted = [this](const Peer& peer) { accepted(peer); },
            .retries = Limits::sendRetries,
        };
        std::size_t number = 0;
        for (std::span<const OutFile> batch : Transfer::batches(sending)) {
            request.files = batch;
            // Later offers of one send are numbered after its first.
            request.batch = send_.batch;
            if (number++ > 0 && !request.batch.empty()) request.batch += "-" + std::to_string(number);
            Transfer::send(request);
            for (const OutFile& file : batch) before += file.size;
        }
        owner_.finish(JobStatus::done, "");
    } catch (const CancelledByReceiver& refusal) {
        // The receiver's user stopped this batch for good: sent again, it
        // is a new one, which that user decides on anew.
        owner_.change([](Job& job) { job.batch.clear(); });
        owner_.finish(JobStatus::error, refusal.what());
    } catch (const Rejected& refusal) {
        bool unanswered = std::chrono::steady_clock::now() - asked_ >= send_.unansweredAfter;
        owner_.finish(JobStatus::error, unanswered ? noAnswer : refusal.what());
    } catch (const std::exception& error) {
        owner_.finish(job_->flag->cancelled() ? JobStatus::cancelled : JobStatus::error, error.what());
    }
}

StreamPtr SendWorker::connect() {
    if (send_.target.link == Link::bluetooth) return RFCOMMStream::connect(send_.target.bluetooth);
    // A typed address is the user's choice of host: used as it stands.
    PeerEntry at = send_.target.id.empty() ? send_.target : owner_.where();
    // An offer tells names and sizes: it goes only where the device proved
    // who it is, never to an address that merely announced it.
    if (!at.proven) {
        auto asking = TCPStream::connect(at.host, at.port, Limits::probeConnect);
        asking->setTimeouts(Limits::probeReadWrite, Limits::probeReadWrite);
        Peer answered = Transfer::identify(asking, send_.me);
        if (answered.id != at.id) throw ZintError("Это уже другое устройство");
        owner_.proved(answered, at);
    }
    auto stream = TCPStream::connect(at.host, at.port);
    stream->setTimeouts(Limits::sendRead, Limits::sendWrite);
    return stream;
}

void SendWorker::accepted(const Peer& peer) {
    // A device chosen from the list keeps the name and id it was chosen by
    // (a Bluetooth device's is its address); one at a typed address is
    // known only now.
    if (!send_.target.id.empty()) return;
    owner_.change([peer](Job& job) {
        job.peer = peer.name;
        job.peerId = peer.id;
    });
}

void SendWorker::status(bool waiting, const std::string& code, std::int64_t from) {
    JobPhase phase = !waiting        ? JobPhase::sending
                     : !code.empty() ? JobPhase::asking
                     : tried_        ? JobPhase::reconnecting
                                     : JobPhase::connecting;
    if (waiting && !code.empty()) asked_ = std::chrono::steady_clock::now();
    if (waiting && code.empty()) tried_ = true;
    owner_.change([waiting, code, from, phase](Job& job) {
        job.status = waiting ? JobStatus::waiting : JobStatus::active;
        job.phase = phase;
        // A new connection has a code of its own; until it stands there is none.
        job.code = code;
        if (!waiting) job.resumedFrom = from;
        job.resetSpeed();
    });
}

void SendWorker::progress(std::int64_t done, const std::string& name) {
    auto now = std::chrono::steady_clock::now();
    if (now - lastProgress_ <= Limits::progressInterval) return;
    lastProgress_ = now;
    owner_.change([done, name, text = send_.text](Job& job) {
        job.status = JobStatus::active;
        job.move(done);
        if (!text) job.title = name;
    });
}
