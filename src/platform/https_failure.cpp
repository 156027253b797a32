#include "platform/https_failure.h"

namespace tw::platform {

std::optional<std::string> winHttpFailureText(unsigned long code) {
  const char* words = nullptr;
  switch (code) {
    case 12007:  // ERROR_WINHTTP_NAME_NOT_RESOLVED
      words = "could not resolve the server's name";
      break;
    case 12029:  // ERROR_WINHTTP_CANNOT_CONNECT
      words = "could not connect to the server";
      break;
    case 12030:  // ERROR_WINHTTP_CONNECTION_ERROR
      words = "the connection to the server was broken";
      break;
    case 12002:  // ERROR_WINHTTP_TIMEOUT
      words = "the connection timed out";
      break;
    case 12037:  // ERROR_WINHTTP_SECURE_CERT_DATE_INVALID
    case 12038:  // ERROR_WINHTTP_SECURE_CERT_CN_INVALID
    case 12044:  // ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED
    case 12045:  // ERROR_WINHTTP_SECURE_INVALID_CA
    case 12057:  // ERROR_WINHTTP_SECURE_CERT_REV_FAILED
    case 12169:  // ERROR_WINHTTP_SECURE_INVALID_CERT
    case 12170:  // ERROR_WINHTTP_SECURE_CERT_REVOKED
    case 12175:  // ERROR_WINHTTP_SECURE_FAILURE
      words = "certificate problem: the server's certificate could not be verified";
      break;
    default:
      return std::nullopt;
  }
  return std::string(words) + " (error " + std::to_string(code) + ")";
}

std::string httpStatusFailureText(unsigned long status) {
  std::string code = "HTTP " + std::to_string(status);
  if (status == 407) return "the proxy needs a user name and password (" + code + ")";
  return code;
}

}  // namespace tw::platform
