// The stack names no kernel object: with the whole stack open, the test
// clock frozen and a debugger-output sink installed (every piece of state
// its modules share), no object in this session's namespace carries the
// process's id or the stack's name, and the name the stack once used opens
// nothing. Another process could open such an object, or create it first.
#include <gtest/gtest.h>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

#include "orvex_host.h"
#include "os.h"
#include "os_test_clock.h"

namespace {

int ignore_data(const u_int64_t, const void*, const unsigned int, uintptr_t) { return 0; }
int ignore_event(const u_int64_t, const unsigned int, const uintptr_t, uintptr_t) { return 0; }
void ignore_line(void*, const char*) {}

struct DirectoryEntry {
    UNICODE_STRING name;
    UNICODE_STRING type;
};
using open_directory_fn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES);
using query_directory_fn = NTSTATUS(NTAPI*)(HANDLE, PVOID, ULONG, BOOLEAN, BOOLEAN, PULONG, PULONG);

// The names in this session's object directory (where Local\ names live).
std::vector<std::wstring> session_object_names()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto open_directory = reinterpret_cast<open_directory_fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtOpenDirectoryObject")));
    auto query_directory = reinterpret_cast<query_directory_fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryDirectoryObject")));
    std::vector<std::wstring> names;
    if (open_directory == nullptr || query_directory == nullptr)
        return names;
    DWORD session = 0;
    ProcessIdToSessionId(GetCurrentProcessId(), &session);
    std::wstring path = L"\\Sessions\\" + std::to_wstring(session) + L"\\BaseNamedObjects";
    UNICODE_STRING upath{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2), path.data()};
    OBJECT_ATTRIBUTES attrs;
    InitializeObjectAttributes(&attrs, &upath, 0, nullptr, nullptr);
    HANDLE dir = nullptr;
    if (open_directory(&dir, 0x0001 /* DIRECTORY_QUERY */, &attrs) < 0)
        return names;
    std::vector<unsigned char> buf(64 * 1024);
    ULONG context = 0;
    for (;;) {
        ULONG len = 0;
        if (query_directory(dir, buf.data(), static_cast<ULONG>(buf.size()), TRUE, FALSE, &context, &len) < 0)
            break;
        const auto* entry = reinterpret_cast<const DirectoryEntry*>(buf.data());
        names.emplace_back(entry->name.Buffer, entry->name.Length / 2);
    }
    CloseHandle(dir);
    return names;
}

std::wstring lower(std::wstring s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return s;
}

TEST(NamedObjects, TheOpenStackNamesNoKernelObject)
{
    os_library_t* lib = os_library_open(ORVEX_WIN32_FILE);
    ASSERT_NE(lib, nullptr);
    auto startup = reinterpret_cast<Orvex_Stub_LibStartup_fn>(os_library_symbol(lib, "Orvex_Stub_LibStartup"));
    auto reg = reinterpret_cast<Orvex_Stub_RegisterCallback_fn>(os_library_symbol(lib, "Orvex_Stub_RegisterCallback"));
    ASSERT_TRUE(startup != nullptr && reg != nullptr);
    os_test_clock_freeze();
    os_debug_output_set_sink(ignore_line, nullptr);
    ASSERT_EQ(startup(0), 1);
    ASSERT_EQ(reg(ignore_data, ignore_event), E_OK);

    const std::wstring pid = std::to_wstring(GetCurrentProcessId());
    const std::vector<std::wstring> names = session_object_names();
    EXPECT_FALSE(names.empty()) << "the session's object directory could not be read";
    for (const auto& name : names) {
        EXPECT_EQ(lower(name).find(L"orvex"), std::wstring::npos) << "named object " << std::string(name.begin(), name.end());
        EXPECT_EQ(name.find(pid), std::wstring::npos) << "named object " << std::string(name.begin(), name.end());
    }
    const std::wstring old_name = L"Local\\orvex-os-" + pid;
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, old_name.c_str());
    EXPECT_EQ(mapping, nullptr);
    if (mapping != nullptr)
        CloseHandle(mapping);
    os_debug_output_set_sink(nullptr, nullptr);
}

}  // namespace
