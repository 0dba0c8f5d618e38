// Placeholder until the account subsystem lands.
#include "account/actions.h"
#include "account/api.h"
#include "account/login.h"
namespace account {
// The cause is moved into a shared_ptr and becomes the next link of the chain, so findKind can
// still reach it behind the fixed text.
base::Error apiConnectionError(base::Error cause) { return base::Error(base::ErrorKind::apiConnection, "网络连接失败，请检查网络和 DNS 后重试", "", std::make_shared<base::Error>(std::move(cause))); }
// The reader sees only the fixed text; m travels in field(), and the chain ends here because there
// is no cause.
base::Error apiCredentialError(std::string m) { return base::Error(base::ErrorKind::apiCredential, "账号或密码错误，请重新输入", std::move(m), nullptr); }
// Here m is both text and field. It is copied twice because moving it into one argument could
// leave the other one empty.
base::Error apiResponseError(std::string m) { return base::Error(base::ErrorKind::apiResponse, m, m, nullptr); }
bool isCredentialErrorMessage(std::string_view) { return false; }
std::string encodeQuery(const Params&) { return {}; }
base::Result<std::string> fetchAPIBytes(std::string_view, const Params&) { return std::unexpected(apiConnectionError(base::Error("not built"))); }
base::Status postNetworkJSON(std::string_view, std::string_view) { return base::fail("not built"); }
void setAttemptTimeoutMsForTest(long) {}
base::Result<SmartDnsServersResponse> parseSmartDnsServersResponse(std::string_view) { return base::fail("not built"); }
// A caller testing with hasKind gets apiConnection here, with the plain text error as its cause,
// whereas base::fail yields a bare text error.
base::Result<SmartDnsServersResponse> callAPI(std::string_view, std::string_view, std::string_view) { return std::unexpected(apiConnectionError(base::Error("not built"))); }
std::string friendlyLoginError(const base::Error*) { return {}; }
std::vector<std::string> getNpcServerList(const SmartDnsServersResponse*) { return {}; }
base::Result<ServerList> fetchSmartDnsServerList(const state::Config&) { return std::unexpected(apiConnectionError(base::Error("not built"))); }
std::string responseClientID(const SmartDnsServersResponse*) { return {}; }
}  // namespace account
