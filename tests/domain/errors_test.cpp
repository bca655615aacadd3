/*
 * Holds the error codes to one table of names, user messages and retry flags, then checks that
 * exceptions built from those codes report the same data. The table is compared with the program's
 * own list by index, so adding or moving a code requires the same change here. The remaining tests
 * cover exact name lookup, the bytes of a message, and how the exception kinds are caught.
 */
#include "app/domain/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velko::domain {
namespace {

// One expected code with what the lookup functions and ClientError should report for it.
struct Row {
  ErrorCode code;
  const char* name;
  const char* message;
  bool retryable;
};

// Built on first use and shared by later calls. Row order is part of the expectation, because the
// test below matches rows to ALL_ERROR_CODES by position.
const std::vector<Row>& table() {
  static const std::vector<Row> rows = {
      {ErrorCode::AUTH_REQUIRED, "AUTH_REQUIRED", "登录状态已失效，请重新登录", false},
      {ErrorCode::INVALID_CREDENTIALS, "INVALID_CREDENTIALS", "邮箱或密码错误，请重新输入", false},
      {ErrorCode::ACCOUNT_DISABLED, "ACCOUNT_DISABLED", "当前账号暂不可用，请联系 Velko 支持", false},
      {ErrorCode::ENTITLEMENT_REQUIRED, "ENTITLEMENT_REQUIRED", "当前产品权益不可用，请购买订阅后重试", false},
      {ErrorCode::DAILY_QUOTA_EXHAUSTED, "DAILY_QUOTA_EXHAUSTED", "今日 AI 分析额度已用完", false},
      {ErrorCode::MATERIAL_UNSUPPORTED, "MATERIAL_UNSUPPORTED", "AI 暂未识别到可用资源", false},
      {ErrorCode::ANALYSIS_BUSY, "ANALYSIS_BUSY", "Velko AI 云端暂时繁忙，请稍后重试", true},
      {ErrorCode::NETWORK_UNSTABLE, "NETWORK_UNSTABLE", "网络连接不稳定，正在智能重试", true},
      {ErrorCode::TICKET_EXPIRED, "TICKET_EXPIRED", "资源授权已更新，正在继续下载", true},
      {ErrorCode::RESOURCE_UNAVAILABLE, "RESOURCE_UNAVAILABLE", "当前资源暂不可用，请稍后重试", true},
      {ErrorCode::RECOVERY_SOURCE_EXPIRED, "RECOVERY_SOURCE_EXPIRED", "旧任务资源已过期，请重新粘贴原链接后处理", false},
      {ErrorCode::LOCAL_STORAGE_ERROR, "LOCAL_STORAGE_ERROR", "无法写入保存目录，请检查空间或权限", false},
      {ErrorCode::PROTOCOL_ERROR, "PROTOCOL_ERROR", "安全通信校验失败，请稍后重试", false},
      {ErrorCode::CONFIGURATION_ERROR, "CONFIGURATION_ERROR", "客户端安全配置不可用", false},
      {ErrorCode::CREDENTIAL_STORAGE_ERROR, "CREDENTIAL_STORAGE_ERROR", "无法安全保存登录状态", false},
      {ErrorCode::RECOVERY_STORAGE_ERROR, "RECOVERY_STORAGE_ERROR", "无法安全保存任务恢复信息，请检查本地存储权限", false},
      {ErrorCode::MACHINE_IDENTITY_UNAVAILABLE, "MACHINE_IDENTITY_UNAVAILABLE", "无法读取本机设备标识信息", false},
  };
  return rows;
}

TEST(ErrorCode, EveryCodeInOrderWithMessageAndFlag) {
  // Catches a code added on one side only, and stops the test before the loop could index past the
  // shorter list.
  ASSERT_EQ(ALL_ERROR_CODES.size(), table().size());
  for (std::size_t i = 0; i < table().size(); ++i) {
    const Row& row = table()[i];
    EXPECT_EQ(ALL_ERROR_CODES[i], row.code) << row.name;
    EXPECT_EQ(to_string(row.code), row.name);
    EXPECT_EQ(error_code_from_string(row.name), row.code);
    EXPECT_EQ(user_message(row.code), row.message) << row.name;
    EXPECT_EQ(retryable(row.code), row.retryable) << row.name;

    // The exception takes its message and retry flag from the code, so a throw site supplies
    // nothing else. Its what() is the text meant for the user, while repr() gives the code name.
    const ClientError error(row.code);
    EXPECT_EQ(error.code(), row.code);
    EXPECT_EQ(error.retryable(), row.retryable);
    EXPECT_STREQ(error.what(), row.message);
    EXPECT_EQ(error.repr(), std::string("ClientError(code='") + row.name + "')");
  }
}

TEST(ErrorCode, MessagesUseFullWidthCommasAndPlainSpaces) {
  // Spelling out the UTF-8 bytes makes the comma visible: U+FF0C is easily mistaken for an ASCII
  // comma in an editor, and the table above would hide such a swap if both sides were edited
  // alike.
  EXPECT_EQ(std::string(user_message(ErrorCode::AUTH_REQUIRED)),
            "\xE7\x99\xBB\xE5\xBD\x95\xE7\x8A\xB6\xE6\x80\x81\xE5\xB7\xB2\xE5\xA4\xB1\xE6\x95\x88"
            "\xEF\xBC\x8C"  // U+FF0C
            "\xE8\xAF\xB7\xE9\x87\x8D\xE6\x96\xB0\xE7\x99\xBB\xE5\xBD\x95");
  EXPECT_NE(std::string(user_message(ErrorCode::ANALYSIS_BUSY)).find("Velko AI "), std::string::npos);
}

TEST(ErrorCode, FromTextIsExact) {
  // Includes a well-formed name that is not a code, next to near misses in case and spacing. All
  // of them throw instead of falling back to a default code.
  for (const char* text : {"auth_required", " AUTH_REQUIRED", "AUTH_REQUIRED ", "", "INTERRUPTED", "Auth_Required"}) {
    EXPECT_THROW(error_code_from_string(text), std::invalid_argument) << '"' << text << '"';
  }
}

TEST(ClientError, KindsCarryTheirFixedCodes) {
  // Holding the error by value keeps just the ClientError part of each kind. The checks below thus
  // show that code, flag and message live in the base and survive such a copy.
  struct Kind {
    ClientError error;
    ErrorCode code;
  };
  const std::vector<Kind> kinds = {
      {ProtocolError(), ErrorCode::PROTOCOL_ERROR},
      {ConfigurationError(), ErrorCode::CONFIGURATION_ERROR},
      {CredentialStorageError(), ErrorCode::CREDENTIAL_STORAGE_ERROR},
      {RecoveryStorageError(), ErrorCode::RECOVERY_STORAGE_ERROR},
      {MachineIdentityError(), ErrorCode::MACHINE_IDENTITY_UNAVAILABLE},
  };
  for (const auto& kind : kinds) {
    EXPECT_EQ(kind.error.code(), kind.code);
    EXPECT_FALSE(kind.error.retryable());
    EXPECT_EQ(kind.error.what(), std::string(user_message(kind.code)));
  }
  EXPECT_EQ(ProtocolError().repr(), "ClientError(code='PROTOCOL_ERROR')");
  EXPECT_STREQ(ProtocolError().what(), "安全通信校验失败，请稍后重试");
}

TEST(ClientError, HandlersMatchByKind) {
  bool caught_as_client_error = false;
  try {
    // Throws the specific kind and catches the base, which is how general handlers can deal with
    // all kinds through code().
    throw MachineIdentityError();
  } catch (const ClientError& e) {
    caught_as_client_error = e.code() == ErrorCode::MACHINE_IDENTITY_UNAVAILABLE;
  }
  EXPECT_TRUE(caught_as_client_error);

  bool caught_as_protocol_error = false;
  try {
    try {
      // A plain ClientError with the protocol code is not a ProtocolError: handlers match on type,
      // not on code. The outer handler absorbs the exception so that the flag can be checked
      // afterwards.
      throw ClientError(ErrorCode::PROTOCOL_ERROR);
    } catch (const ProtocolError&) {
      caught_as_protocol_error = true;
    }
  } catch (const ClientError&) {
  }
  EXPECT_FALSE(caught_as_protocol_error);

  // Handlers for std::runtime_error also receive these errors, so their order relative to more
  // specific handlers matters.
  EXPECT_THROW(throw ConfigurationError(), std::runtime_error);
}

}  // namespace
}  // namespace velko::domain
