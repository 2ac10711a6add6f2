#include "client/channel/gui_reports.h"

#include <cstring>
#include <exception>

#include "client/channel/gui_channels.h"
#include "client/common/guid_text.h"
#include "client/volume/volume_table.h"
#include "platform/crash_guard.h"
#include "platform/debug_log.h"
#include "platform/text.h"
#include "proto/VeskCmd.pb.h"
#include "proto/envelope.h"

namespace vesk::client {
namespace {

constexpr char kTag[] = "GuiReport";

// The group of a mounted drive; false for an index outside 0 to 25 and for a
// drive that is not mounted (a free slot's fields may be half-filled by a
// mount under way).
bool LookupDrive(int drive, ReportDrive* out) {
  const DriveContext* context = GetDriveContext(drive);
  if (context == nullptr) return false;
  const uint32_t group_id = context->GroupID.load(std::memory_order_acquire);
  if (group_id == 0) return false;
  out->group_id = static_cast<int32_t>(group_id);
  out->group_uuid.assign(context->GroupUUID,
                         strnlen(context->GroupUUID, sizeof(context->GroupUUID)));
  return true;
}

// Every builder sets the required fields, so a failure here is a builder's
// fault; it yields an empty message, which is not sent.
std::string Serialize(const google::protobuf::MessageLite& message) {
  BuiltMessage built;
  if (BuildMessage(message, &built) != kVeskOk) return {};
  return std::string(reinterpret_cast<const char*>(built.data.get()), built.size);
}

// Sends and forgets. `budget_ms` 0 waits as the channel allows.
void Deliver(const char* what, const std::string& bytes, uint32_t budget_ms) {
  if (bytes.empty()) return;
  std::string reply;
  const ResultCode rc =
      budget_ms == 0 ? SendToGui(bytes.data(), bytes.size(), &reply, kGuiControl1)
                     : SendToGuiWithin(bytes.data(), bytes.size(), &reply, kGuiControl1, budget_ms);
  if (rc != kVeskOk) platform::DebugOutput(kTag, "%s not delivered", what);
}

}  // namespace

std::string BuildStatusMsg(const ReportDrive* drive, int32_t status,
                           std::optional<std::u16string_view> text) {
  VeskCmdSendStatusMsg m;
  VeskCmdHead* head = m.mutable_cmdhead();
  head->set_cmdtype(CMD_SendStatusMsg);
  head->set_msgtype(MSG_TYPE_Rpc);
  if (drive != nullptr) {
    head->set_groupuuid(drive->group_uuid);
    head->set_groupid(drive->group_id);
  } else {
    head->set_groupid(0);
  }
  if (ExeStatusMsg_IsValid(status)) {
    m.set_statuscode(static_cast<ExeStatusMsg>(status));
  } else {
    platform::DebugOutput(kTag, "status %d is not a status code; sent without one", status);
  }
  if (text.has_value()) m.set_msg(platform::Utf16ToUtf8(*text));
  return Serialize(m);
}

std::string BuildFileErrorMsg(const ReportDrive* drive, int32_t error_code,
                              std::u16string_view file_name) {
  VeskCmdFileError m;
  VeskCmdHead* head = m.mutable_cmdhead();
  head->set_cmdtype(CMD_VeskFileError);
  head->set_msgtype(MSG_TYPE_Msg);
  if (drive != nullptr) {
    head->set_groupuuid(drive->group_uuid);
    head->set_groupid(drive->group_id);
  }
  m.set_errcode(error_code);
  m.set_filename(platform::Utf16ToUtf8(file_name));
  return Serialize(m);
}

std::string BuildExtendFileMsg(const ReportDrive& drive, int64_t file_id, const Guid& file_guid,
                               int64_t offset, int32_t length) {
  // The head as the command builders fill it: one-way message, service 0,
  // GUIDs in their 32-digit forms, the main container.
  VeskCmdExtendFile m;
  VeskCmdHead* head = m.mutable_cmdhead();
  head->set_msgtype(MSG_TYPE_Msg);
  head->set_serviceid(0);
  head->set_cmdtype(CMD_ExtendFile);
  head->set_groupuuid(UuidStr36To32(drive.group_uuid).value_or(drive.group_uuid));
  head->set_groupid(drive.group_id);
  head->set_fileid(file_id);
  head->set_fileuuid(UuidToStr32(file_guid));
  head->set_containerid(0);
  m.set_offset(offset);
  m.set_len(length);
  return Serialize(m);
}

std::string BuildUnmountMsg(int drive_index, const ReportDrive& drive) {
  VeskCmdUnmount m;
  VeskCmdHead* head = m.mutable_cmdhead();
  head->set_cmdtype(CMD_Unmount);
  head->set_msgtype(MSG_TYPE_Msg);
  head->set_groupuuid(drive.group_uuid);
  head->set_groupid(drive.group_id);
  m.set_driveno(drive_index);
  m.set_groupid(drive.group_id);
  m.set_groupuuid(drive.group_uuid);
  return Serialize(m);
}

// Each sender runs under the crash guard: whatever goes wrong inside is
// dumped and swallowed, and the caller goes on.

void SendStatusMsg(int drive, int32_t status, std::optional<std::u16string_view> text) {
  platform::GuardedCall([&] {
    ReportDrive group;
    if (drive != -1 && !LookupDrive(drive, &group)) {
      platform::DebugOutput(kTag, "status report for drive %d dropped: not mounted", drive);
      return;
    }
    Deliver("status report", BuildStatusMsg(drive == -1 ? nullptr : &group, status, text), 0);
  });
}

void SendFileErrorMsg(int drive, int32_t error_code, std::u16string_view file_name) {
  platform::GuardedCall([&] {
    ReportDrive group;
    if (drive != -1 && !LookupDrive(drive, &group)) {
      platform::DebugOutput(kTag, "file error for drive %d dropped: not mounted", drive);
      return;
    }
    Deliver("file error", BuildFileErrorMsg(drive == -1 ? nullptr : &group, error_code, file_name),
            DriverThreadSendBudgetMs());
  });
}

void SendExtendFileMsg(int drive, const core::InodeRecord& inode, int64_t offset, int32_t length) {
  platform::GuardedCall([&] {
    ReportDrive group;
    if (!LookupDrive(drive, &group)) {
      platform::DebugOutput(kTag, "extend report for drive %d dropped: not mounted", drive);
      return;
    }
    const Guid guid = GuidOf(inode.guid);
    Deliver("extend report",
            BuildExtendFileMsg(group, static_cast<int64_t>(inode.file_id), guid, offset, length),
            DriverThreadSendBudgetMs());
  });
}

void SendUnmountMsg(int drive) {
  platform::GuardedCall([&] {
    if (GetDriveContext(drive) == nullptr) return;  // outside 0 to 25
    // A drive not mounted here is named by its index alone (group 0).
    ReportDrive group;
    if (!LookupDrive(drive, &group)) group = ReportDrive{};
    Deliver("unmount notice", BuildUnmountMsg(drive, group), 0);
  });
}

}  // namespace vesk::client
