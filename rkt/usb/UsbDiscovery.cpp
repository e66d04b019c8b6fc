#include "rkt/usb/UsbDiscovery.h"

#include "common/FixedText.h"

namespace rktusb {

namespace {

// Fills the table from its first slot. An interface that cannot be opened
// ends the enumeration of its class and is not counted; so does a path the
// entry cannot hold, since an opened path that is not the recorded one would
// leave devicePath lying. Enumeration also ends once the table is full: a
// second reader already decides the outcome, and a third has no slot.
std::size_t EnumerateClass(const char *classId, DeviceTable &table) {
    std::vector<InterfaceMember> members = ListInterfaceClass(classId);
    std::size_t count = 0;
    for (std::size_t index = 0; index < members.size() && count < DeviceTableSize; ++index) {
        const InterfaceMember &member = members[index];
        DeviceEntry &entry = table.entry[count];
        if (member.path.size() >= sizeof entry.devicePath)
            break;
        DeviceHandle handle = OpenDeviceInterface(member.path);
        if (handle == InvalidDeviceHandle)
            break;
        entry.handle = handle;
        entry.memberIndex = static_cast<std::uint32_t>(index);
        entry.devInst = member.devInst;
        text::CopyNarrow(member.name, entry.description);
        text::CopyNarrow(member.path, entry.devicePath);
        ++count;
    }
    return count;
}

} // namespace

Discovery DiscoverReader(DeviceTable &table, bool &downloadMode) {
    struct ClassToTry {
        const char *classId;
        bool downloadMode;
    };
    static constexpr ClassToTry order[] = {{LoaderInterface, true}, {ApplicationInterface, false}};
    for (const ClassToTry &c : order) {
        std::size_t count = EnumerateClass(c.classId, table);
        if (count >= 2)
            return Discovery::MultipleReaders;
        if (count == 1) {
            downloadMode = c.downloadMode;
            return Discovery::Found;
        }
    }
    return Discovery::NotFound;
}

void ReleaseDeviceTable(DeviceTable &table) {
    for (DeviceEntry &entry : table.entry)
        CloseDeviceInterface(entry.handle);
}

} // namespace rktusb
