#pragma once
// libcurl, loaded the first time it is needed. Only the hub account speaks
// HTTP, and most runs never do; linked directly, libcurl and the thirty
// libraries it pulls in cost every start of every program tens of
// milliseconds of loading. The calls mirror libcurl's own; where the library
// cannot be loaded they fail as an unreachable server does.
#include <curl/curl.h>

namespace Curl {

// Loads the library once; false when it is not there.
bool available();

CURL* easyInit();
void easyCleanup(CURL* easy);
CURLcode easyPerform(CURL* easy);
CURLcode setOption(CURL* easy, CURLoption option, long value);  // curl_off_t too: the same type here
CURLcode setOption(CURL* easy, CURLoption option, const void* value);
CURLcode setOption(CURL* easy, CURLoption option, curl_ssl_ctx_callback value);
CURLcode setOption(CURL* easy, CURLoption option, curl_write_callback value);
CURLcode responseCode(CURL* easy, long* code);
curl_slist* listAppend(curl_slist* list, const char* line);
void listFree(curl_slist* list);
CURLU* urlNew();
void urlCleanup(CURLU* url);
CURLUcode urlSet(CURLU* url, CURLUPart part, const char* text);
CURLUcode urlGet(CURLU* url, CURLUPart part, char** text);
void release(char* text);

}  // namespace Curl
