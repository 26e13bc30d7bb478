// The directive, section and module tables of a stock Apache 2.4 installation.

#include "ApacheDirectives.h"

#include <strings.h>

#include <sstream>
#include <unordered_set>

namespace {

// The modules of a stock Apache 2.4 installation (Debian's defaults and those compiled in) and
// the ones whose directives this engine carries out, for <IfModule>: "rewrite" stands for
// mod_rewrite.c, mod_rewrite and rewrite_module alike.
const char* const PRESENT_MODULES[] = {
    "core",        "so",          "http_core",   "log_config", "logio",       "unixd",
    "watchdog",    "version",     "mpm_event",   "access_compat", "alias",    "auth_basic",
    "authn_core",  "authn_file",  "authz_core",  "authz_host", "authz_user",  "autoindex",
    "deflate",     "dir",         "env",         "filter",     "mime",        "negotiation",
    "reqtimeout",  "setenvif",    "status",      "rewrite",    "headers",     "expires",
};

// Every directive of the modules of the Apache 2.4 distribution, by module, as its directive
// index lists them (with the few that 2.2 had and 2.4 still accepts), and those of PHP's Apache
// module. Sections are listed without "<" here and again in SECTIONS.
struct ModuleDirectives {
    // A label for whoever edits the table. Some rows cover several modules at once, such as
    // "mod_cgi and mod_cgid", so the label cannot be matched against the name in an IfModule test;
    // isPresentModule goes by PRESENT_MODULES instead.
    const char* module;
    // addWords cuts this text at whitespace. The compiler joins adjacent literals with nothing
    // between them, so a literal that continues on the next line must end in a space. "CGIPassAuth
    // " followed by "CGIVar" stays two names; without that space the set would hold the single
    // word CGIPASSAUTHCGIVAR, and isDirective would know neither name.
    const char* names;  // separated by spaces
};
// directiveSet merges the rows into one set, so the order of rows and words has no effect, and a
// name may stand in two rows, as AddOutputFilterByType does under core and mod_filter. A row says
// that a name is known, not that its module is loaded: RewriteRule and SSLEngine both pass
// isDirective, but only "rewrite" is in PRESENT_MODULES. A new section name has to go into
// SECTIONS as well, or isSection will not find it.
const ModuleDirectives DIRECTIVES[] = {
    {"core",
     "AcceptFilter AcceptPathInfo AccessFileName AddDefaultCharset AddOutputFilterByType "
     "AllowEncodedSlashes AllowOverride AllowOverrideList AsyncFilter CGIMapExtension CGIPassAuth "
     "CGIVar ContentDigest DefaultRuntimeDir DefaultType Define Directory DirectoryMatch "
     "DocumentRoot Else ElseIf EnableMMAP EnableSendfile Error ErrorDocument ErrorLog "
     "ErrorLogFormat ExtendedStatus FileETag Files FilesMatch FlushMaxPipelined "
     "FlushMaxThreshold ForceType GprofDir HostnameLookups HttpProtocolOptions If IfDefine "
     "IfDirective IfFile IfModule IfSection Include IncludeOptional KeepAlive KeepAliveTimeout "
     "Limit LimitExcept LimitInternalRecursion LimitRequestBody LimitRequestFields "
     "LimitRequestFieldSize LimitRequestLine LimitXMLRequestBody Location LocationMatch LogLevel "
     "MaxKeepAliveRequests MaxRangeOverlaps MaxRangeReversals MaxRanges MergeSlashes "
     "MergeTrailers Mutex NameVirtualHost Options Protocol Protocols ProtocolsHonorOrder "
     "QualifyRedirectURL ReadBufferSize RegexDefaultOptions RegisterHttpMethod RLimitCPU "
     "RLimitMEM RLimitNPROC ScriptInterpreterSource SeeRequestTail ServerAdmin ServerAlias "
     "ServerName ServerPath ServerRoot ServerSignature ServerTokens SetHandler SetInputFilter "
     "SetOutputFilter StrictHostCheck TimeOut TraceEnable UnDefine UNCList UseCanonicalName "
     "UseCanonicalPhysicalPort VirtualHost Warning"},
    {"mpm (event, worker, prefork, winnt, netware, os2) and mpm_common",
     "AcceptMutex AsyncRequestWorkerFactor CoreDumpDirectory EnableExceptionHook "
     "GracefulShutdownTimeout Listen ListenBackLog ListenCoresBucketsRatio LockFile MaxClients "
     "MaxConnectionsPerChild MaxMemFree MaxRequestsPerChild MaxRequestWorkers MaxSpareServers "
     "MaxSpareThreads MaxThreads MinSpareServers MinSpareThreads PidFile ReceiveBufferSize "
     "ScoreBoardFile SendBufferSize ServerLimit StartServers StartThreads ThreadLimit "
     "ThreadsPerChild ThreadStackSize Win32DisableAcceptEx"},
    {"mod_access_compat", "Allow Deny Order Satisfy"},
    {"mod_actions", "Action Script"},
    {"mod_alias",
     "Alias AliasMatch Redirect RedirectMatch RedirectPermanent RedirectRelative RedirectTemp "
     "ScriptAlias ScriptAliasMatch"},
    {"mod_allowhandlers", "AllowHandlers"},
    {"mod_allowmethods", "AllowMethods"},
    {"mod_auth_basic",
     "AuthBasicAuthoritative AuthBasicFake AuthBasicProvider AuthBasicUseDigestAlgorithm"},
    {"mod_auth_digest",
     "AuthDigestAlgorithm AuthDigestDomain AuthDigestNcCheck AuthDigestNonceFormat "
     "AuthDigestNonceLifetime AuthDigestProvider AuthDigestQop AuthDigestShmemSize"},
    {"mod_auth_form",
     "AuthFormAuthoritative AuthFormBody AuthFormDisableNoStore AuthFormFakeBasicAuth "
     "AuthFormLocation AuthFormLoginRequiredLocation AuthFormLoginSuccessLocation "
     "AuthFormLogoutLocation AuthFormMethod AuthFormMimetype AuthFormPassword AuthFormProvider "
     "AuthFormSitePassphrase AuthFormSize AuthFormUsername"},
    {"mod_authn_anon",
     "Anonymous Anonymous_LogEmail Anonymous_MustGiveEmail Anonymous_NoUserID "
     "Anonymous_VerifyEmail"},
    {"mod_authn_core", "AuthName AuthnProviderAlias AuthType"},
    {"mod_authn_dbd", "AuthDBDUserPWQuery AuthDBDUserRealmQuery"},
    {"mod_authn_dbm", "AuthDBMType AuthDBMUserFile"},
    {"mod_authn_file", "AuthUserFile"},
    {"mod_authn_socache",
     "AuthnCacheContext AuthnCacheEnable AuthnCacheProvideFor AuthnCacheSOCache "
     "AuthnCacheTimeout"},
    {"mod_authnz_fcgi", "AuthnzFcgiCheckAuthnProvider AuthnzFcgiDefineProvider"},
    {"mod_authnz_ldap",
     "AuthLDAPAuthoritative AuthLDAPAuthorizePrefix AuthLDAPBindAuthoritative AuthLDAPBindDN "
     "AuthLDAPBindPassword AuthLDAPCharsetConfig AuthLDAPCompareAsUser AuthLDAPCompareDNOnServer "
     "AuthLDAPDereferenceAliases AuthLDAPGroupAttribute AuthLDAPGroupAttributeIsDN "
     "AuthLDAPInitialBindAsUser AuthLDAPInitialBindPattern AuthLDAPMaxSubGroupDepth "
     "AuthLDAPRemoteUserAttribute AuthLDAPRemoteUserIsDN AuthLDAPSearchAsUser "
     "AuthLDAPSubGroupAttribute AuthLDAPSubGroupClass AuthLDAPURL AuthzLDAPAuthoritative"},
    {"mod_authz_core",
     "AuthMerging AuthzProviderAlias AuthzSendForbiddenOnFailure Require RequireAll RequireAny "
     "RequireNone"},
    {"mod_authz_dbd", "AuthzDBDLoginToReferer AuthzDBDQuery AuthzDBDRedirectQuery"},
    {"mod_authz_dbm", "AuthDBMGroupFile AuthzDBMAuthoritative AuthzDBMType"},
    {"mod_authz_groupfile", "AuthGroupFile AuthzGroupFileAuthoritative"},
    {"mod_autoindex",
     "AddAlt AddAltByEncoding AddAltByType AddDescription AddIcon AddIconByEncoding "
     "AddIconByType DefaultIcon HeaderName IndexHeadInsert IndexIgnore IndexIgnoreReset "
     "IndexOptions IndexOrderDefault IndexStyleSheet ReadmeName"},
    {"mod_brotli",
     "BrotliAlterETag BrotliCompressionMaxInputBlock BrotliCompressionQuality "
     "BrotliCompressionWindow BrotliFilterNote"},
    {"mod_buffer", "BufferSize"},
    {"mod_cache",
     "CacheDefaultExpire CacheDetailHeader CacheDisable CacheEnable CacheHeader "
     "CacheIgnoreCacheControl CacheIgnoreHeaders CacheIgnoreNoLastMod CacheIgnoreQueryString "
     "CacheIgnoreURLSessionIdentifiers CacheKeyBaseURL CacheLastModifiedFactor CacheLock "
     "CacheLockMaxAge CacheLockPath CacheMaxExpire CacheMinExpire CacheQuickHandler "
     "CacheStaleOnError CacheStoreExpired CacheStoreNoStore CacheStorePrivate"},
    {"mod_cache_disk",
     "CacheDirLength CacheDirLevels CacheMaxFileSize CacheMinFileSize CacheReadSize "
     "CacheReadTime CacheRoot"},
    {"mod_cache_socache",
     "CacheSocache CacheSocacheMaxSize CacheSocacheMaxTime CacheSocacheMinTime "
     "CacheSocacheReadSize CacheSocacheReadTime"},
    {"mod_cern_meta", "MetaDir MetaFiles MetaSuffix"},
    {"mod_cgi and mod_cgid",
     "CGIDScriptTimeout CGIScriptTimeout ScriptLog ScriptLogBuffer ScriptLogLength ScriptSock"},
    {"mod_charset_lite", "CharsetDefault CharsetOptions CharsetSourceEnc"},
    {"mod_dav, mod_dav_fs, mod_dav_lock",
     "Dav DavBasePath DavDepthInfinity DavGenericLockDB DavLockDB DavLockDBType "
     "DavLockDiscovery DavMinTimeout DavQuota"},
    {"mod_dbd",
     "DBDExptime DBDInitSQL DBDKeep DBDMax DBDMin DBDParams DBDPersist DBDPrepareSQL DBDriver"},
    {"mod_deflate",
     "DeflateAlterETag DeflateBufferSize DeflateCompressionLevel DeflateFilterNote "
     "DeflateInflateLimitRequestBody DeflateInflateRatioBurst DeflateInflateRatioLimit "
     "DeflateMemLevel DeflateWindowSize"},
    {"mod_dialup", "ModemStandard"},
    {"mod_dir",
     "DirectoryCheckHandler DirectoryIndex DirectoryIndexRedirect DirectorySlash "
     "FallbackResource"},
    {"mod_dumpio", "DumpIOInput DumpIOOutput"},
    {"mod_echo", "ProtocolEcho"},
    {"mod_env", "PassEnv SetEnv UnsetEnv"},
    {"mod_example_hooks", "Example"},
    {"mod_expires", "ExpiresActive ExpiresByType ExpiresDefault"},
    {"mod_ext_filter", "ExtFilterDefine ExtFilterOptions"},
    {"mod_file_cache", "CacheFile MMapFile"},
    {"mod_filter",
     "AddOutputFilterByType FilterChain FilterDeclare FilterProtocol FilterProvider FilterTrace"},
    {"mod_firehose",
     "FirehoseConnectionInput FirehoseConnectionOutput FirehoseProxyConnectionInput "
     "FirehoseProxyConnectionOutput FirehoseRequestInput FirehoseRequestOutput"},
    {"mod_headers", "Header RequestHeader"},
    {"mod_heartbeat, mod_heartmonitor, mod_lbmethod_heartbeat",
     "HeartbeatAddress HeartbeatListen HeartbeatMaxServers HeartbeatStorage"},
    {"mod_http2",
     "H2CopyFiles H2Direct H2EarlyHint H2EarlyHints H2MaxDataFrameLen H2MaxHeaderBlockLen "
     "H2MaxSessionStreams H2MaxWorkerIdleSeconds H2MaxWorkers H2MinWorkers H2ModernTLSOnly "
     "H2OutputBuffering H2Padding H2ProxyRequests H2Push H2PushDiarySize H2PushPriority "
     "H2PushResource H2SerializeHeaders H2StreamMaxMemSize H2StreamTimeout H2TLSCoolDownSecs "
     "H2TLSWarmUpSize H2Upgrade H2WebSockets H2WindowSize"},
    {"mod_ident", "IdentityCheck IdentityCheckTimeout"},
    {"mod_imagemap", "ImapBase ImapDefault ImapMenu"},
    {"mod_include",
     "SSIAccessEnable SSIEndTag SSIErrorMsg SSIETag SSILastModified SSILegacyExprParser "
     "SSIStartTag SSITimeFormat SSIUndefinedEcho XBitHack"},
    {"mod_info", "AddModuleInfo"},
    {"mod_isapi",
     "ISAPIAppendLogToErrors ISAPIAppendLogToQuery ISAPICacheFile ISAPIFakeAsync "
     "ISAPILogNotSupported ISAPIReadAheadBuffer"},
    {"mod_ldap",
     "LDAPCacheEntries LDAPCacheTTL LDAPConnectionPoolTTL LDAPConnectionTimeout LDAPLibraryDebug "
     "LDAPOpCacheEntries LDAPOpCacheTTL LDAPReferralHopLimit LDAPReferrals LDAPRetries "
     "LDAPRetryDelay LDAPSharedCacheFile LDAPSharedCacheSize LDAPTimeout LDAPTrustedClientCert "
     "LDAPTrustedGlobalCert LDAPTrustedMode LDAPVerifyServerCert"},
    {"mod_log_config",
     "BufferedLogs CookieLog CustomLog GlobalLog LogFormat TransferLog"},
    {"mod_log_debug", "LogMessage"},
    {"mod_log_forensic", "ForensicLog"},
    {"mod_logio", "LogIOTrackTTFB"},
    {"mod_lua",
     "LuaAuthzProvider LuaCodeCache LuaHookAccessChecker LuaHookAuthChecker LuaHookCheckUserID "
     "LuaHookFixups LuaHookInsertFilter LuaHookLog LuaHookMapToStorage LuaHookPreTranslate "
     "LuaHookTranslateName LuaHookTypeChecker LuaInherit LuaInputFilter LuaMapHandler "
     "LuaOutputFilter LuaPackageCPath LuaPackagePath LuaQuickHandler LuaRoot LuaScope"},
    {"mod_macro", "Macro UndefMacro Use"},
    {"mod_md",
     "MDActivationDelay MDBaseServer MDCAChallenges MDCertificateAgreement "
     "MDCertificateAuthority MDCertificateCheck MDCertificateFile MDCertificateKeyFile "
     "MDCertificateMonitor MDCertificateProtocol MDCertificateStatus MDChallengeDns01 "
     "MDChallengeDns01Version MDCheckInterval MDContactEmail MDDriveMode "
     "MDExternalAccountBinding MDHttpProxy MDInitialDelay MDMatchNames MDMember MDMembers "
     "MDMessageCmd MDMustStaple MDNotifyCmd MDomain MDomainSet MDPortMap MDPrivateKeys "
     "MDProfile MDProfileMandatory MDRenewMode MDRenewWindow MDRequireHttps MDRetryDelay "
     "MDRetryFailover MDServerStatus MDStapleOthers MDStapling MDStaplingKeepResponse "
     "MDStaplingRenewWindow MDStoreDir MDStoreLocks MDWarnWindow"},
    {"mod_mime",
     "AddCharset AddEncoding AddHandler AddInputFilter AddLanguage AddOutputFilter AddType "
     "DefaultLanguage ModMimeUsePathInfo MultiviewsMatch RemoveCharset RemoveEncoding "
     "RemoveHandler RemoveInputFilter RemoveLanguage RemoveOutputFilter RemoveType TypesConfig"},
    {"mod_mime_magic", "MimeMagicFile"},
    {"mod_negotiation", "CacheNegotiatedDocs ForceLanguagePriority LanguagePriority"},
    {"mod_nw_ssl", "NWSSLTrustedCerts NWSSLUpgradeable SecureListen"},
    {"mod_policy",
     "PolicyConditional PolicyConditionalURL PolicyEnvironment PolicyFilter PolicyKeepalive "
     "PolicyKeepaliveURL PolicyLength PolicyLengthURL PolicyMaxage PolicyMaxageURL "
     "PolicyNocache PolicyNocacheURL PolicyType PolicyTypeURL PolicyValidation "
     "PolicyValidationURL PolicyVary PolicyVaryURL PolicyVersion PolicyVersionURL"},
    {"mod_privileges",
     "DTracePrivileges PrivilegesMode VHostCGIMode VHostCGIPrivs VHostGroup VHostPrivs "
     "VHostSecure VHostUser"},
    {"mod_proxy",
     "BalancerGrowth BalancerInherit BalancerMember BalancerPersist NoProxy Proxy "
     "ProxyAddHeaders ProxyBadHeader ProxyBlock ProxyDomain ProxyErrorOverride "
     "ProxyIOBufferSize ProxyMatch ProxyMaxForwards ProxyPass ProxyPassInherit "
     "ProxyPassInterpolateEnv ProxyPassMatch ProxyPassReverse ProxyPassReverseCookieDomain "
     "ProxyPassReverseCookiePath ProxyPreserveHost ProxyReceiveBufferSize ProxyRemote "
     "ProxyRemoteMatch ProxyRequests ProxySet ProxySourceAddress ProxyStatus ProxyTimeout "
     "ProxyVia ProxyWebsocketFallbackToProxyHttp"},
    {"mod_proxy_connect", "AllowCONNECT"},
    {"mod_proxy_express", "ProxyExpressDBMFile ProxyExpressDBMType ProxyExpressEnable"},
    {"mod_proxy_fcgi", "ProxyFCGIBackendType ProxyFCGISetEnvIf"},
    {"mod_proxy_ftp", "ProxyFtpDirCharset ProxyFtpEscapeWildcards ProxyFtpListOnWildcard"},
    {"mod_proxy_hcheck", "ProxyHCExpr ProxyHCTemplate ProxyHCTPsize"},
    {"mod_proxy_html",
     "ProxyHTMLBufSize ProxyHTMLCharsetOut ProxyHTMLDocType ProxyHTMLEnable ProxyHTMLEvents "
     "ProxyHTMLExtended ProxyHTMLFixups ProxyHTMLInterp ProxyHTMLLinks ProxyHTMLMeta "
     "ProxyHTMLStripComments ProxyHTMLURLMap"},
    {"mod_proxy_scgi", "ProxySCGIInternalRedirect ProxySCGISendfile"},
    {"mod_proxy_wstunnel",
     "ProxyWebsocketAsync ProxyWebsocketAsyncDelay ProxyWebsocketIdleTimeout"},
    {"mod_reflector", "ReflectorHeader"},
    {"mod_remoteip",
     "RemoteIPHeader RemoteIPInternalProxy RemoteIPInternalProxyList RemoteIPProxiesHeader "
     "RemoteIPProxyProtocol RemoteIPProxyProtocolExceptions RemoteIPTrustedProxy "
     "RemoteIPTrustedProxyList"},
    {"mod_reqtimeout", "RequestReadTimeout"},
    {"mod_request", "KeptBodySize"},
    {"mod_rewrite",
     "RewriteBase RewriteCond RewriteEngine RewriteMap RewriteOptions RewriteRule"},
    {"mod_sed", "InputSed OutputSed"},
    {"mod_session",
     "Session SessionEnv SessionExclude SessionExpiryUpdateInterval SessionHeader "
     "SessionInclude SessionMaxAge"},
    {"mod_session_cookie",
     "SessionCookieMaxAge SessionCookieName SessionCookieName2 SessionCookieRemove"},
    {"mod_session_crypto",
     "SessionCryptoCipher SessionCryptoDriver SessionCryptoPassphrase "
     "SessionCryptoPassphraseFile"},
    {"mod_session_dbd",
     "SessionDBDCookieName SessionDBDCookieName2 SessionDBDCookieRemove SessionDBDDeleteLabel "
     "SessionDBDInsertLabel SessionDBDPerUser SessionDBDSelectLabel SessionDBDUpdateLabel"},
    {"mod_setenvif",
     "BrowserMatch BrowserMatchNoCase SetEnvIf SetEnvIfExpr SetEnvIfNoCase"},
    {"mod_so", "LoadFile LoadModule"},
    {"mod_socache_memcache and mod_socache_redis",
     "MemcacheConnTTL RedisConnPoolTTL RedisTimeout"},
    {"mod_speling", "CheckBasenameMatch CheckCaseOnly CheckSpelling"},
    {"mod_ssl",
     "SSLCACertificateFile SSLCACertificatePath SSLCADNRequestFile SSLCADNRequestPath "
     "SSLCARevocationCheck SSLCARevocationFile SSLCARevocationPath SSLCertificateChainFile "
     "SSLCertificateFile SSLCertificateKeyFile SSLCipherSuite SSLCompression SSLCryptoDevice "
     "SSLEngine SSLFIPS SSLHonorCipherOrder SSLInsecureRenegotiation SSLMutex "
     "SSLOCSPDefaultResponder SSLOCSPEnable SSLOCSPNoverify SSLOCSPOverrideResponder "
     "SSLOCSPProxyURL SSLOCSPResponderCertificateFile SSLOCSPResponderTimeout "
     "SSLOCSPResponseMaxAge SSLOCSPResponseTimeSkew SSLOCSPUseRequestNonce SSLOpenSSLConfCmd "
     "SSLOptions SSLPassPhraseDialog SSLPolicy SSLProtocol SSLProxyCACertificateFile "
     "SSLProxyCACertificatePath SSLProxyCARevocationCheck SSLProxyCARevocationFile "
     "SSLProxyCARevocationPath SSLProxyCheckPeerCN SSLProxyCheckPeerExpire "
     "SSLProxyCheckPeerName SSLProxyCipherSuite SSLProxyEngine "
     "SSLProxyMachineCertificateChainFile SSLProxyMachineCertificateFile "
     "SSLProxyMachineCertificatePath SSLProxyPolicy SSLProxyProtocol SSLProxyVerify "
     "SSLProxyVerifyDepth SSLRandomSeed SSLRenegBufferSize SSLRequire SSLRequireSSL "
     "SSLSessionCache SSLSessionCacheTimeout SSLSessionTicketKeyFile SSLSessionTickets "
     "SSLSRPUnknownUserSeed SSLSRPVerifierFile SSLStaplingCache SSLStaplingErrorCacheTimeout "
     "SSLStaplingFakeTryLater SSLStaplingForceURL SSLStaplingResponderTimeout "
     "SSLStaplingResponseMaxAge SSLStaplingResponseTimeSkew SSLStaplingReturnResponderErrors "
     "SSLStaplingStandardCacheTimeout SSLStrictSNIVHostCheck SSLUserName SSLUseStapling "
     "SSLVerifyClient SSLVerifyDepth SSLVHostSNIPolicy"},
    {"mod_substitute", "Substitute SubstituteInheritBefore SubstituteMaxLineLength"},
    {"mod_suexec", "SuexecUserGroup"},
    {"mod_tls",
     "TLSCertificate TLSCiphersPrefer TLSCiphersSuppress TLSEngine TLSHonorClientOrder "
     "TLSOptions TLSProtocol TLSProxyCA TLSProxyCiphersPrefer TLSProxyCiphersSuppress "
     "TLSProxyEngine TLSProxyMachineCertificate TLSProxyProtocol TLSSessionCache TLSStrictSNI"},
    {"mod_unixd", "ChrootDir Group Suexec User"},
    {"mod_userdir", "UserDir"},
    {"mod_usertrack",
     "CookieDomain CookieExpires CookieHTTPOnly CookieName CookieSameSite CookieSecure "
     "CookieStyle CookieTracking"},
    {"mod_version", "IfVersion"},
    {"mod_vhost_alias",
     "VirtualDocumentRoot VirtualDocumentRootIP VirtualScriptAlias VirtualScriptAliasIP"},
    {"mod_watchdog", "WatchdogInterval"},
    {"mod_xml2enc", "xml2EncAlias xml2EncDefault xml2StartParse"},
    {"PHP's Apache module (mod_php)",
     "php_admin_flag php_admin_value php_flag php_value PHPINIDir"},
};

// The section (container) names of those modules.
const char* const SECTIONS =
    "AuthnProviderAlias AuthzProviderAlias Directory DirectoryMatch Else ElseIf Files FilesMatch "
    "If IfDefine IfDirective IfFile IfModule IfSection IfVersion Limit LimitExcept Location "
    "LocationMatch Macro MDomain MDomainSet Proxy ProxyMatch RequireAll RequireAny RequireNone "
    "VirtualHost";

// Gives names the one form in which they are stored and looked up; addWords and both lookups must
// go through it, or equal names would no longer meet in the set. Just the bytes a to z change,
// whatever the locale: "xml2EncAlias" becomes "XML2ENCALIAS", "php_value" becomes "PHP_VALUE", and
// digits, underscores and bytes above 127 stay as they are. The text is taken by value, so the
// caller's string is not touched.
std::string upperCase(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// Adds the upper-case form of each word to the set, keeping what the set already holds, which lets
// directiveSet call it once per table row. Extraction with >> skips runs of whitespace and never
// yields an empty word, so the space at the end of a literal does no harm, and an empty list adds
// nothing. A word that is already there is ignored by insert. The list must be a NUL-terminated
// string, not null.
void addWords(const char* words, std::unordered_set<std::string>& set)
{
    std::istringstream in(words);
    std::string word;
    while (in >> word)
        set.insert(upperCase(word));
}

// The names isDirective searches, in upper case. The set is built by the lambda on the first call
// and kept until the program ends, so later calls cost one hash lookup instead of a walk over the
// table. C++ runs the initialisation of a local static once, even when several threads arrive
// together: the others wait until the set is complete. After that it is const and is only read, so
// no lock is needed. Callers get a reference to the shared set, not a copy.
const std::unordered_set<std::string>& directiveSet()
{
    static const std::unordered_set<std::string> set = [] {
        std::unordered_set<std::string> names;
        for (const ModuleDirectives& module : DIRECTIVES)
            addWords(module.names, names);
        // Adding the sections here makes each of them a directive too, even if its module's row
        // should lack it. Names found in both places, such as Files or IfVersion, collapse into
        // one entry.
        addWords(SECTIONS, names);
        return names;
    }();
    return set;
}

// The smaller set behind isSection, built once in the same way as directiveSet but from SECTIONS
// alone. It is kept apart because the full set cannot tell a container from a plain directive:
// RequireAll is in both sets, while Require is just in the other one.
const std::unordered_set<std::string>& sectionSet()
{
    static const std::unordered_set<std::string> set = [] {
        std::unordered_set<std::string> names;
        addWords(SECTIONS, names);
        return names;
    }();
    return set;
}

}  // namespace

// Looks for the whole word after folding its case: "rewriterule" becomes REWRITERULE and is found,
// while a part such as "Rewrite" is not. The name has to come without brackets, slash or
// surrounding spaces, since nothing is trimmed here: "/Files" is no directive, though "Files" is
// one. An empty name gives false, because addWords never stores an empty word. Sections give true
// as well, so a caller that must tell the two apart has to ask isSection.
bool ApacheDirectives::isDirective(const std::string& name)
{
    return directiveSet().count(upperCase(name)) != 0;
}

// True for containers alone, which makes it the narrower test: whatever passes here passes
// isDirective too, but not the other way round. "ifmodule" gives true, "RewriteEngine" gives false
// although it is a known directive, and an unknown word gives false in both. A false result
// therefore does not mean that the word is a typo. As in isDirective, the bare name is expected,
// without "/" for a closing tag.
bool ApacheDirectives::isSection(const std::string& name)
{
    return sectionSet().count(upperCase(name)) != 0;
}

// Reduces the spelling to the short name used in PRESENT_MODULES, then searches that list. The
// name is taken by value because it is cut down in place. The steps depend on their order: ".c"
// goes first, so that "mod_rewrite.c" becomes "mod_rewrite" and then "rewrite". A name that is
// already short, such as "core" or "rewrite", passes through unchanged and matches too, and
// "core.c" becomes "core". An unknown module, such as "mod_ssl.c", ends as "ssl" and gives false.
bool ApacheDirectives::isPresentModule(std::string name)
{
    // The size test keeps the subtraction from wrapping below zero for names shorter than two
    // characters, and leaves a bare ".c" as it is; that matches no entry.
    if (name.size() > 2 && name.compare(name.size() - 2, 2, ".c") == 0)
        name.resize(name.size() - 2);
    // Either the prefix or the suffix is removed, not both: "mod_rewrite" and "rewrite_module"
    // both become "rewrite", but "mod_rewrite_module" becomes "rewrite_module" and is not found.
    // strncasecmp stops at the end of a shorter name, so the first test needs no length check. The
    // second one does, because it starts seven characters before the end; asking for more than
    // seven also leaves a bare "_module" whole. A bare "mod_" becomes empty and matches nothing.
    if (strncasecmp(name.c_str(), "mod_", 4) == 0)
        name.erase(0, 4);
    else if (name.size() > 7 && strcasecmp(name.c_str() + name.size() - 7, "_module") == 0)
        name.resize(name.size() - 7);
    // A plain scan is enough for a list this short, and strcasecmp ignores case without the list
    // needing an upper-case copy. An entry must be written in its short form, with no "mod_",
    // "_module" or ".c", because the name has lost those by now: an entry "mod_dir" would not
    // match "mod_dir.c", which arrives here as "dir".
    for (const char* module : PRESENT_MODULES) {
        if (strcasecmp(name.c_str(), module) == 0)
            return true;
    }
    return false;
}

// Only builds the text; it does not look the word up, so the caller decides beforehand, for
// example with isDirective, that the word is unknown. The word goes between the quotes exactly as
// given, with its own case, so the message shows what was written: "RewriteRul" gives "Invalid
// command 'RewriteRul', perhaps misspelled or defined by a module not included in the server
// configuration". No line end is added.
std::string ApacheDirectives::invalidCommand(const std::string& word)
{
    return "Invalid command '" + word
           + "', perhaps misspelled or defined by a module not included in the server "
             "configuration";
}
