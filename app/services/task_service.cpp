/*
 * Holds the live download tasks and ties each to the account it may run under. Pasted material
 * becomes one slot per non-blank line, with a task, its runtime data and a recovery record; the
 * records are stored first, then the slots are registered and announced. Stored records are later
 * merged into the given history, mostly as failed tasks that can be retried. A change of account
 * replaces the current owners and sets aside active tasks of other owners. Callers and receivers
 * get copies of tasks, so they do not touch a slot that a worker may be changing.
 */
#include "app/services/task_service.h"

#include <QChar>
#include <QCryptographicHash>
#include <QMetaObject>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>

#include "app/domain/text.h"
#include "app/domain/uuid.h"
#include "app/services/material_validation.h"
#include "app/services/task_service_detail.h"

namespace velko::services {

using domain::ClientError;
using domain::ErrorCode;
using domain::RecoveryOwner;
using domain::RecoveryRecord;
using models::DownloadTask;
using models::TaskStatus;

namespace detail {

// Reads the digits at the end of the title, ignoring trailing spaces: "素材 007" gives "7" and "素材
// 00" gives "0". A title without digits at its end, or with invalid UTF-8, gives "download".
std::string filename_stem_from_title(std::string_view title) {
  std::u32string chars;
  try {
    chars = text::to_utf32(title);
  } catch (const std::invalid_argument&) {
    return "download";
  }
  std::size_t end = chars.size();
  while (end > 0 && text::is_space(chars[end - 1])) --end;
  std::size_t begin = end;
  while (begin > 0 && QChar::category(chars[begin - 1]) == QChar::Number_DecimalDigit) --begin;
  if (begin == end) return "download";
  std::string digits;
  for (std::size_t i = begin; i < end; ++i) {
    // Decimal digits of other scripts count too; digitValue turns a full-width １２ into plain 12.
    const int value = QChar::digitValue(chars[i]);
    if (digits.empty() && value == 0) continue;  // leading zeros go
    digits.push_back(static_cast<char>('0' + value));
  }
  return digits.empty() ? "0" : digits;
}

std::string download_filename_stem(const DownloadTask& task) {
  return task.filename_stem.empty() ? filename_stem_from_title(task.title) : task.filename_stem;
}

std::string normalized_analysis_title(std::string_view title) {
  std::string joined;
  for (const std::string& piece : text::split_whitespace(title)) {
    if (!joined.empty()) joined.push_back(' ');
    joined += piece;
  }
  joined = text::strip(joined);
  if (text::utf8_length(joined) <= 180) return joined;
  // Cut as UTF-32, so the limit counts code points and no multi-byte character is split.
  std::u32string chars = text::to_utf32(joined);
  chars.resize(180);
  return text::to_utf8(chars);
}

// NaN and infinity become 2.0, a negative value becomes 0. The finite test comes first because
// std::max would turn NaN into 0 and let infinity through.
double normalized_spacing(double seconds) {
  if (!std::isfinite(seconds)) return 2.0;
  return std::max(0.0, seconds);
}

void append_timeline(DownloadTask& task, std::string message) {
  task.timeline.push_back(models::TaskTimelineEntry{DownloadTask::_clock(), std::move(message)});
}

}  // namespace detail

namespace {

// Pads to two digits but does not cut: 7 gives 07, 100 gives 100.
std::string two_digit(int position) {
  std::string n = std::to_string(position);
  return n.size() < 2 ? "0" + n : n;
}

// Stripping and case folding come before the hash, so the same address typed with other capitals
// or outer spaces gives the same key. A blank address gives an empty key, which _owners_of_subject
// leaves out.
std::string email_owner_key(std::string_view display_email) {
  const std::string folded = text::case_fold(text::strip(display_email));
  if (folded.empty()) return {};
  const QByteArray digest =
      QCryptographicHash::hash(QByteArray(folded.data(), static_cast<qsizetype>(folded.size())),
                               QCryptographicHash::Sha256)
          .toHex();
  return "email:" + std::string(digest.constData(), static_cast<std::size_t>(digest.size()));
}

bool owner_listed(const std::vector<RecoveryOwner>& owners, const RecoveryOwner& owner) {
  return std::find(owners.begin(), owners.end(), owner) != owners.end();
}

// A task whose record names an owner that is not one of `owners`; a task without an owner
// belongs to every account.
bool owned_by_another(const std::optional<RecoveryOwner>& owner, const std::vector<RecoveryOwner>& owners) {
  return owner && !owner_listed(owners, *owner);
}

}  // namespace

// The machine digest is copied, not moved, because the machine owner is built from it further
// down; that owner holds until a recovery subject is set. The executor is declared last, so it is
// built after the members its workers use.
FunctionalTaskService::FunctionalTaskService(Options options, QObject* parent)
    : QObject(parent),
      _analysis_gateway(std::move(options.analysis_gateway)),
      _download_manager(std::move(options.download_manager)),
      _machine_digest(options.machine_digest),
      _ticket_endpoint(std::move(options.ticket_endpoint)),
      _client_version(std::move(options.client_version)),
      _batch_request_spacing_seconds(detail::normalized_spacing(options.batch_request_spacing_seconds)),
      _ai_stage_delay_seconds(std::move(options.ai_stage_delay_seconds)),
      _ai_stage_wait(std::move(options.ai_stage_wait)),
      _recovery_store(std::move(options.recovery_store)),
      _credential(std::move(options.credential)),
      _recovery_owner(RecoveryOwner::machine(options.machine_digest.reveal())),
      _recovery_owner_aliases{_recovery_owner},
      _executor(std::make_unique<TaskExecutor>(options.max_workers, "velko-download")) {
  // Queued deliveries copy the arguments through their registered types.
  static const bool registered = [] {
    qRegisterMetaType<models::DownloadTask>();
    qRegisterMetaType<domain::QuotaSummary>();
    return true;
  }();
  (void)registered;
}

// Flags every task, then joins the workers. The locks are let go before the join, since a worker
// that needs one of them to finish would keep the join waiting forever.
FunctionalTaskService::~FunctionalTaskService() {
  {
    std::lock_guard lock(_lock);
    _shutting_down = true;
    for (auto& [id, slot] : _slots) {
      std::lock_guard slot_lock(slot->mutex);
      // Set before the cancel flag, so a worker that sees the cancel finds preserve_recovery
      // already set.
      slot->runtime.preserve_recovery->set();
      slot->runtime.cancel_event->set();
      slot->runtime.pause_event->clear();
    }
  }
  // The workers touch this object; they end before any member goes.
  _executor->shutdown(true, true);
}

void FunctionalTaskService::set_credential(std::optional<domain::SessionCredential> credential) {
  std::lock_guard lock(_credential_mutex);
  _credential = std::move(credential);
}

std::optional<domain::SessionCredential> FunctionalTaskService::_current_credential() const {
  std::lock_guard lock(_credential_mutex);
  return _credential;
}

// For the two account scopes the owners are the subject id first and the hashed email second; for
// other scopes, or when both are blank, the machine. The result has at least one entry, which
// _set_recovery_owners relies on when it takes the front one.
std::vector<RecoveryOwner> FunctionalTaskService::_owners_of_subject(domain::QuotaScope scope,
                                                                     std::string_view subject_id,
                                                                     std::string_view display_email) const {
  std::vector<RecoveryOwner> owners;
  if (scope == domain::QuotaScope::SUBSCRIBER_DAILY || scope == domain::QuotaScope::ACCOUNT_LIFETIME) {
    const std::string subject = text::strip(subject_id);
    if (!subject.empty()) owners.push_back(RecoveryOwner::user(subject));
    const std::string email_key = email_owner_key(display_email);
    if (!email_key.empty()) owners.push_back(RecoveryOwner::user(email_key));
  }
  if (owners.empty()) owners.push_back(RecoveryOwner::machine(_machine_digest.reveal()));
  // Keeps the first of equal owners, so the primary one stays in front.
  std::vector<RecoveryOwner> distinct;
  for (const RecoveryOwner& owner : owners) {
    if (!owner_listed(distinct, owner)) distinct.push_back(owner);
  }
  return distinct;
}

void FunctionalTaskService::set_recovery_subject(domain::QuotaScope scope, std::string_view subject_id,
                                                 std::string_view display_email) {
  _set_recovery_owners(_owners_of_subject(scope, subject_id, display_email));
}

std::vector<RecoveryOwner> FunctionalTaskService::_set_recovery_owners(std::vector<RecoveryOwner> owners) {
  std::lock_guard lock(_owner_mutex);
  _recovery_owner = owners.front();
  return std::exchange(_recovery_owner_aliases, std::move(owners));
}

// The owners are switched before the tasks are looked at, so a batch that reads its owner from
// then on gets the new one.
void FunctionalTaskService::change_recovery_account(const domain::AccountSnapshot& snapshot) {
  // A signed-in account with an identity owns its tasks; otherwise the quota's scope decides.
  const bool has_identity = !text::strip(snapshot.subject_id).empty() || !text::strip(snapshot.display_email).empty();
  const domain::QuotaScope scope =
      snapshot.signed_in && has_identity ? domain::QuotaScope::ACCOUNT_LIFETIME : snapshot.quota.scope();
  const std::vector<RecoveryOwner> owners = _owners_of_subject(scope, snapshot.subject_id, snapshot.display_email);
  const std::vector<RecoveryOwner> previous = _set_recovery_owners(owners);
  // A sign-out or the same account again suspends nothing here. An account that has only gained an
  // email differs from the previous list and goes on, but tasks under its subject id still match
  // and keep running.
  if (!snapshot.signed_in || previous == owners) return;
  // Slots are copied out so that _lock is free while each slot's mutex is taken; the shared
  // pointers keep them alive.
  std::vector<Slot> known;
  {
    std::lock_guard lock(_lock);
    for (const std::string& id : _order) {
      if (auto it = _slots.find(id); it != _slots.end()) known.push_back(it->second);
    }
  }
  std::vector<std::string> others;
  for (const Slot& slot : known) {
    std::lock_guard lock(slot->mutex);
    if (slot->task.is_active() && owned_by_another(slot->runtime.owner, owners)) others.push_back(slot->task.id);
  }
  // At once: one task stopping must not free a worker for another still to be stopped.
  suspend_for_account_change(others);
}

// Tests against owners worked out from the arguments and leaves the current ones as they are.
bool FunctionalTaskService::belongs_to_subject(const std::string& task_id, domain::QuotaScope scope,
                                               std::string_view subject_id, std::string_view display_email) const {
  const Slot slot = _lookup(task_id).slot;
  if (!slot) return true;
  std::optional<RecoveryOwner> owner;
  {
    std::lock_guard lock(slot->mutex);
    owner = slot->runtime.owner;
  }
  return !owned_by_another(owner, _owners_of_subject(scope, subject_id, display_email));
}

domain::RecoveryOwner FunctionalTaskService::recovery_owner() const {
  std::lock_guard lock(_owner_mutex);
  return _recovery_owner;
}

std::vector<domain::RecoveryOwner> FunctionalTaskService::recovery_owner_aliases() const {
  std::lock_guard lock(_owner_mutex);
  return _recovery_owner_aliases;
}

// An alias is as good as the primary owner, so a task stored under the email key still fits once
// the subject id is the primary.
bool FunctionalTaskService::_owner_matches(const std::optional<domain::RecoveryOwner>& owner) const {
  if (!owner) return true;
  std::lock_guard lock(_owner_mutex);
  return owner_listed(_recovery_owner_aliases, *owner);
}

void FunctionalTaskService::_delete_recovery(const std::string& task_id) {
  if (!_recovery_store) return;
  try {
    _recovery_store->delete_record(task_id);
  } catch (...) {
    // The record is met again at the next load.
  }
}

// Each step swallows its own failure, so the partial files are still tried when the record cannot
// be deleted.
void FunctionalTaskService::_forget_for_good(const std::filesystem::path& output_dir, const std::string& task_id,
                                             const std::string& filename_stem) {
  _delete_recovery(task_id);
  _discard_partial(output_dir, task_id, filename_stem);
}

void FunctionalTaskService::_discard_partial(const std::filesystem::path& output_dir, const std::string& task_id,
                                             const std::string& filename_stem) {
  if (!_download_manager) return;
  try {
    _download_manager->discard_partial(output_dir, task_id, filename_stem);
  } catch (...) {
  }
}

// No manager, or one that throws, counts as having no partial file.
bool FunctionalTaskService::_has_partial(const std::filesystem::path& output_dir,
                                         const std::string& task_id) {
  if (!_download_manager) return false;
  try {
    return _download_manager->has_partial(output_dir, task_id);
  } catch (...) {
    return false;
  }
}

void FunctionalTaskService::_publish_locked(detail::TaskSlot& slot) {
  DownloadTask copy = slot.task;
  if (QThread::currentThread() == thread()) {
    // A control on the GUI thread: go through the event queue, behind the worker copies
    // already posted, so a stale progress copy never lands after this change.
    QMetaObject::invokeMethod(
        this, [this, copy = std::move(copy)] { emit task_updated(copy); }, Qt::QueuedConnection);
  } else {
    // From a worker, Qt's automatic connections queue this for receivers on another thread, so it
    // lines up with the calls posted above.
    emit task_updated(copy);
  }
}

// Slot and handle are read under one lock, so they belong together. Either may be empty: a task
// without an entry in _futures gets a default RunHandle, which reports done.
FunctionalTaskService::Lookup FunctionalTaskService::_lookup(const std::string& task_id) const {
  std::lock_guard lock(_lock);
  Lookup found;
  if (auto it = _slots.find(task_id); it != _slots.end()) found.slot = it->second;
  if (auto it = _futures.find(task_id); it != _futures.end()) found.handle = it->second;
  return found;
}

std::vector<std::string> FunctionalTaskService::task_ids() const {
  std::lock_guard lock(_lock);
  return _order;
}

bool FunctionalTaskService::holds_task(const std::string& task_id) const {
  std::lock_guard lock(_lock);
  return _slots.count(task_id) != 0;
}

// The copy is taken under the slot's mutex, so it does not show half of a change made under that
// lock.
std::optional<models::DownloadTask> FunctionalTaskService::task(const std::string& task_id) const {
  const Slot slot = _lookup(task_id).slot;
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->mutex);
  return slot->task;
}

// Splits and checks the lines, builds the slots off to the side, stores the records, then
// registers and announces the tasks. An exception in the first three steps leaves the service's
// maps as they were.
std::vector<DownloadTask> FunctionalTaskService::create_tasks(std::string_view material_text,
                                                              const std::filesystem::path& output_dir,
                                                              CreateOptions options) {
  std::vector<std::string> materials;
  for (const std::string& line : text::split_lines(material_text)) {
    std::string material = text::strip(line);
    if (!material.empty()) materials.push_back(std::move(material));
  }
  // Blank lines are already gone, so 100 materials pass and 101 throw. The length limit below
  // counts characters, not bytes.
  if (materials.size() > static_cast<std::size_t>(MAX_BATCH_ITEMS)) throw ClientError(ErrorCode::PROTOCOL_ERROR);
  for (const std::string& material : materials) {
    if (text::utf8_length(material) > MAX_MATERIAL_CHARS) throw ClientError(ErrorCode::PROTOCOL_ERROR);
  }
  const std::string prefix = text::strip(options.filename_prefix.value_or(""));
  const bool use_analysis_title = prefix.empty();
  const long long first_number = std::max(1LL, options.sequence_start);
  // Read once, so the whole batch gets the same owner even if the account changes meanwhile.
  const RecoveryOwner owner = recovery_owner();

  std::vector<std::shared_ptr<detail::TaskSlot>> pending;
  for (std::size_t i = 0; i < materials.size(); ++i) {
    const int position = static_cast<int>(i) + 1;
    // Without a prefix the files are numbered: with a start of 5, the second material gets 5 + 2 -
    // 1 = 6. With a prefix every task of the batch gets that same stem.
    const std::string stem = use_analysis_title ? std::to_string(first_number + position - 1) : prefix;
    DownloadTask task({.id = uuid::uuid4(), .title = "AI智能素材 " + two_digit(position), .output_dir = output_dir});
    task.filename_stem = stem;
    task.submitted_link = first_valid_link(materials[i]);
    RecoveryRecord record = RecoveryRecord::create({
        .task_id = task.id,
        .material = materials[i],
        .output_dir = output_dir,
        .owner = owner,
        .filename_stem = stem,
        .use_analysis_title = use_analysis_title,
    });
    detail::TaskRuntime runtime;
    runtime.material = materials[i];
    runtime.owner = owner;
    runtime.use_analysis_title = use_analysis_title;
    runtime.recovery_record = std::move(record);
    pending.push_back(std::make_shared<detail::TaskSlot>(std::move(task), std::move(runtime)));
  }

  // Stored before the tasks are registered: if this throws, no task is held and no signal has gone
  // out.
  if (_recovery_store) {
    std::vector<RecoveryRecord> records;
    records.reserve(pending.size());
    for (const auto& slot : pending) records.push_back(*slot->runtime.recovery_record);
    _recovery_store->save_batch(records);  // all or nothing
  }

  std::vector<DownloadTask> created;
  {
    std::lock_guard lock(_lock);
    for (const auto& slot : pending) {
      _order.push_back(slot->task.id);
      _slots[slot->task.id] = slot;
      created.push_back(slot->task);
    }
  }
  // Emitted from copies after _lock is released, so receivers do not run under it.
  for (const DownloadTask& task : created) emit task_created(task);
  return created;
}

// Merges each stored record into the history entry with its id, or adds an entry, and registers a
// slot for each one that can go on. No signal is emitted; the caller learns of the tasks from the
// returned list. If the store cannot be read, the history comes back unchanged.
std::vector<DownloadTask> FunctionalTaskService::restore_recoverable_tasks(std::vector<DownloadTask> history) {
  std::vector<DownloadTask> result = std::move(history);
  if (!_recovery_store) return result;
  std::vector<RecoveryRecord> records;
  std::vector<RecoveryRecord> expired;
  try {
    records = _recovery_store->load_all();
    expired = _recovery_store->expired_records();
  } catch (...) {
    return result;
  }
  // This loop only clears the partial files of expired records; it makes no tasks from them.
  for (const RecoveryRecord& record : expired) {
    _discard_partial(record.output_dir(), record.task_id(), record.filename_stem());
  }

  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < result.size(); ++i) index[result[i].id] = i;

  std::vector<std::shared_ptr<detail::TaskSlot>> restored;
  for (const RecoveryRecord& record : records) {
    // An index, not a reference, because push_back below may move the elements of result.
    std::size_t position;
    if (auto it = index.find(record.task_id()); it != index.end()) {
      position = it->second;
      const TaskStatus status = result[position].status;
      // The history says this task has ended for good, so its record must not bring it back as
      // failed and retryable.
      if (status == TaskStatus::COMPLETED || status == TaskStatus::CANCELLED) {
        // A crash between the history's save and the run's clean-up leaves the partials too.
        const std::string stem = record.filename_stem().empty() ? detail::download_filename_stem(result[position])
                                                                : record.filename_stem();
        _forget_for_good(record.output_dir(), record.task_id(), stem);
        continue;
      }
    } else {
      DownloadTask fresh({.id = record.task_id(),
                          .title = "AI智能素材",
                          .output_dir = record.output_dir(),
                          .media = {.video_count = 1, .image_count = 0}});
      fresh.filename_stem = record.filename_stem().empty() ? "download" : record.filename_stem();
      fresh.created_at = to_local(record.created_at().utc());
      fresh.updated_at = fresh.created_at;
      result.push_back(std::move(fresh));
      position = result.size() - 1;
      // A second record with this id would now meet this entry instead of adding another.
      index[record.task_id()] = position;
    }
    DownloadTask& task = result[position];
    task.output_dir = record.output_dir();
    task.submitted_link = first_valid_link(record.material());
    // The record's stem wins over the history's; the title is read only when neither has one.
    if (!record.filename_stem().empty()) {
      task.filename_stem = record.filename_stem();
    } else if (task.filename_stem.empty()) {
      task.filename_stem = detail::filename_stem_from_title(task.title);
    }
    // A task that failed with one of these codes keeps that failure. Any other, such as one saved
    // while still downloading, becomes a failure with the unfinished-download message, so it does
    // not look active when no worker has it.
    static const std::vector<std::string_view> manual_codes = {
        "AUTH_REQUIRED", "ACCOUNT_DISABLED", "ENTITLEMENT_REQUIRED", "DAILY_QUOTA_EXHAUSTED"};
    const bool keep_failure =
        task.status == TaskStatus::FAILED &&
        std::find(manual_codes.begin(), manual_codes.end(), task.error_code) != manual_codes.end();
    if (!keep_failure) {
      task.set_failed(std::string(UNFINISHED_DOWNLOAD_MESSAGE), std::string(to_string(ErrorCode::LOCAL_STORAGE_ERROR)));
    }
    task.can_retry = true;

    detail::TaskRuntime runtime;
    runtime.material = record.material();
    runtime.owner = record.owner();
    runtime.use_analysis_title = record.use_analysis_title();
    runtime.recovery_record = record;
    runtime.recovering = true;
    if (!record.recovery_ticket().empty()) runtime.recovery_ticket = domain::TransferTicket(record.recovery_ticket());
    // The slot gets its own copy of the task, so later changes to it do not reach the returned
    // list.
    restored.push_back(std::make_shared<detail::TaskSlot>(task, std::move(runtime)));
  }

  std::lock_guard lock(_lock);
  for (const auto& slot : restored) {
    // An id that is already held keeps its place in _order; only its slot is replaced.
    if (_slots.count(slot->task.id) == 0) _order.push_back(slot->task.id);
    _slots[slot->task.id] = slot;
  }
  return result;
}

}  // namespace velko::services
