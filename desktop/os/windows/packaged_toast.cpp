// Toasts of the packaged program, through the Windows Runtime: the package's
// own notifier shows a notification made from the toast document.

#include "desktop/os/packaged_toast.hpp"

#include "desktop/os/windows/win32_text.hpp"
#include "desktop/os/windows/winrt_abi.hpp"
#include "desktop/os/windows/winrt_calls.hpp"

namespace tavro::os {

// Loads the XML into a document, makes a toast from it and hands that to the notifier. The first
// step that fails ends the call with its error.
Result<void> show_packaged_toast(const std::string& xml) {
  using namespace winrt;
  // Declared first, so it is destroyed after the runtime references below it.
  RuntimeApartment apartment;
  if (!apartment.joined) return apartment.joined;

  auto made = activate(L"Windows.Data.Xml.Dom.XmlDocument");
  if (!made) return std::unexpected(made.error());
  // Two interfaces of one object: the first parses the text into it, the second is the form the
  // toast factory accepts.
  auto io = made->as<IXmlDocumentIO>(iid_xml_document_io);
  auto document = made->as<IXmlDocument>(iid_xml_document);
  if (!io || !document) return fail("the XML document lacks its interfaces");
  auto text = make_hstring(wide_from_utf8(xml));
  if (!text) return std::unexpected(text.error());
  // Malformed XML stops here, before a toast exists.
  if (HRESULT result = io->LoadXml(text->h); FAILED(result))
    return std::unexpected(runtime_error("cannot load the toast document", result));

  // A toast takes its document when it is constructed, so it comes from a factory method and not
  // from plain activation.
  auto factory = class_factory<IToastNotificationFactory>(L"Windows.UI.Notifications.ToastNotification",
                                                          iid_toast_notification_factory);
  if (!factory) return std::unexpected(factory.error());
  ComRef<IToastNotification> notification;
  if (HRESULT result = (*factory)->CreateToastNotification(document.p, notification.put()); FAILED(result))
    return std::unexpected(runtime_error("cannot make the toast", result));

  auto manager = class_factory<IToastNotificationManagerStatics>(L"Windows.UI.Notifications.ToastNotificationManager",
                                                                 iid_toast_notification_manager_statics);
  if (!manager) return std::unexpected(manager.error());
  ComRef<IToastNotifier> notifier;
  // The package's default notifier: packaged, the program needs no
  // application id of its own.
  if (HRESULT result = (*manager)->CreateToastNotifier(notifier.put()); FAILED(result))
    return std::unexpected(runtime_error("no toast notifier", result));
  // Success means that Windows accepted the toast, not that the user saw it: notification settings
  // can still keep it off the screen.
  if (HRESULT result = notifier->Show(notification.p); FAILED(result))
    return std::unexpected(runtime_error("cannot show the toast", result));
  return {};
}

}  // namespace tavro::os
