// Mistakes the layer turns into compile errors. Built once as it stands (it
// must compile) and once per MISUSE value (each must not); see CMakeLists.txt.
#include <string>

#include <svckit32/service/service.h>

void Use(svckit32::Service& service) {
  service.OnLine([](svckit32::Client client, std::string_view line) {
    client.Send(line);
    client.SetFlag(1, 2);
    client.SetSlot(20, "text");
#if MISUSE == 1
    client.Send(u"a UTF-16 text where UTF-8 is expected");
#elif MISUSE == 2
    client.SetFlag(21, 2);  // there are 20 flags
#elif MISUSE == 3
    client.Slot(0);  // slots count from 1
#elif MISUSE == 4
    svckit32::Client other = 3;  // a handle is not a number
    other.Close();
#elif MISUSE == 5
    BSTR text = nullptr;  // the layer has no automation types
    (void)text;
#elif MISUSE == 6
    client.StartTimer(1, 30);  // a duration, not a bare number
#endif
  });
}
