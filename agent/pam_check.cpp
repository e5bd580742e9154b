/*
 * Runs one PAM transaction for a user and password, answering its prompts from memory through a
 * conversation callback.
 */
#include "pam_check.hpp"

#include <security/pam_appl.h>

#include <cstdlib>
#include <cstring>

namespace {

struct Credentials {
  const std::string* user;
  const std::string* password;
};

// Answers password prompts with the password and visible prompts with the
// user name; informational messages need no answer.
int converse(int count, const pam_message** msgs, pam_response** out, void* data) {
  auto* cred = static_cast<Credentials*>(data);
  // PAM frees the array and each answer with free(), hence calloc and strdup. Zeroed memory leaves
  // a null answer for messages that need none.
  auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!replies) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    switch (msgs[i]->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
        replies[i].resp = ::strdup(cred->password->c_str());
        break;
      case PAM_PROMPT_ECHO_ON:
        replies[i].resp = ::strdup(cred->user->c_str());
        break;
      default:
        break;
    }
  }
  *out = replies;
  return PAM_SUCCESS;
}

}  // namespace

bool pamAccepts(const std::string& service, const std::string& user, const std::string& password) {
  if (user.empty()) return false;
  // Holds pointers only, so it must live until pam_end.
  Credentials cred{&user, &password};
  pam_conv conv{converse, &cred};
  pam_handle_t* pam = nullptr;
  if (::pam_start(service.c_str(), user.c_str(), &conv, &pam) != PAM_SUCCESS) return false;
  int rc = ::pam_authenticate(pam, PAM_DISALLOW_NULL_AUTHTOK);
  // A right password is not enough: an expired account, for example, is still refused here.
  if (rc == PAM_SUCCESS) rc = ::pam_acct_mgmt(pam, PAM_DISALLOW_NULL_AUTHTOK);
  ::pam_end(pam, rc);
  return rc == PAM_SUCCESS;
}
