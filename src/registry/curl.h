#pragma once

// libcurl, loaded the first time a registry is asked. Only --remote talks
// to registries, and libcurl brings some thirty libraries with it (TLS,
// Kerberos, LDAP, ...) whose loading and relocation would otherwise cost
// every check, plan and log judgement more than their own work does.
#include <curl/curl.h>

#include <string>

namespace republish {

// The functions of libcurl that the registry client calls.
struct CurlLibrary {
  decltype(&curl_global_init) GlobalInit;
  decltype(&curl_getdate) Getdate;
  decltype(&curl_free) Free;
  decltype(&curl_easy_init) EasyInit;
  decltype(&curl_easy_setopt) EasySetopt;
  decltype(&curl_easy_getinfo) EasyGetinfo;
  decltype(&curl_easy_cleanup) EasyCleanup;
  decltype(&curl_easy_strerror) EasyStrerror;
  decltype(&curl_multi_init) MultiInit;
  decltype(&curl_multi_setopt) MultiSetopt;
  decltype(&curl_multi_add_handle) MultiAddHandle;
  decltype(&curl_multi_remove_handle) MultiRemoveHandle;
  decltype(&curl_multi_perform) MultiPerform;
  decltype(&curl_multi_poll) MultiPoll;
  decltype(&curl_multi_info_read) MultiInfoRead;
  decltype(&curl_multi_cleanup) MultiCleanup;
  decltype(&curl_slist_append) SlistAppend;
  decltype(&curl_slist_free_all) SlistFreeAll;
  decltype(&curl_url) Url;
  decltype(&curl_url_set) UrlSet;
  decltype(&curl_url_get) UrlGet;
  decltype(&curl_url_cleanup) UrlCleanup;
};

// The library, loaded and initialised once for the whole process; nullptr
// when it cannot be, with *why saying what the loader said.
const CurlLibrary* curlLibrary(std::string* why);

}  // namespace republish
