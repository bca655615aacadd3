/*
 * Keeps the name, user message and retry flag of each error code in one constant table, checked at
 * compile time. Lookups by code index the table with the enum's numeric value, while reading a
 * code back from text searches the names. ClientError takes its what() text and retry flag from
 * the same rows when it is built.
 */
#include "app/domain/errors.h"

namespace velko::domain {
namespace {

// Both views point at string literals, so the views handed out by to_string and user_message stay
// valid for the whole run.
struct CodeInfo {
  ErrorCode code;
  std::string_view name;
  std::string_view message;
  bool retryable;
};

// One row per code, in declaration order (indexable by the enum value).
constexpr std::array<CodeInfo, 17> CODES = {{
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
}};

// Ties three orders together: enum values, table rows and ALL_ERROR_CODES. Swapping two rows stops
// the build; a new code needs its enumerator, list entry and row at the same position, with both
// array sizes raised.
constexpr bool table_in_order() {
  for (std::size_t i = 0; i < CODES.size(); ++i) {
    if (static_cast<std::size_t>(CODES[i].code) != i || ALL_ERROR_CODES[i] != CODES[i].code) return false;
  }
  return true;
}
static_assert(table_in_order());

// The index is not checked, so code must be a declared enumerator.
const CodeInfo& info(ErrorCode code) noexcept { return CODES[static_cast<std::size_t>(code)]; }

}  // namespace

std::string_view to_string(ErrorCode code) noexcept { return info(code).name; }

ErrorCode error_code_from_string(std::string_view text) {
  for (const auto& row : CODES) {
    if (row.name == text) return row.code;
  }
  throw std::invalid_argument("unknown error code");
}

std::string_view user_message(ErrorCode code) noexcept { return info(code).message; }

bool retryable(ErrorCode code) noexcept { return info(code).retryable; }

// The qualified call is needed because inside the class plain retryable names the member function,
// which takes no argument.
ClientError::ClientError(ErrorCode code)
    : std::runtime_error(std::string(user_message(code))), _code(code), _retryable(velko::domain::retryable(code)) {}

std::string ClientError::repr() const { return "ClientError(code='" + std::string(to_string(_code)) + "')"; }

}  // namespace velko::domain
