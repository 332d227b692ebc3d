/*
 * Builds the group's four controls and binds each one to a column named by Prefix plus a fixed
 * suffix. A handler then keeps the port in step with the security mode. The combo's items carry
 * the data 0, 1 and 2, and the handler treats 2 as TLS from the first byte.
 */
#include "manager/SecureConnectionBox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLineEdit>

#include "config/MemTable.h"
#include "manager/ErrorBox.h"
#include "manager/TextFit.h"

TSecureConnectionBox::TSecureConnectionBox(TMemTable& Table, const std::string& Prefix, const QString& Upgrade,
                                           TFieldBinding& PortBinding,
                                           const std::string& PortField, int Plain, int Tls, TBindings& Bindings,
                                           QWidget* Parent)
    : QGroupBox(QStringLiteral("Secure Connection"), Parent) {
  cbSecurity = new QComboBox(this);
  cbSecurity->addItem(QStringLiteral("None"), 0);
  cbSecurity->addItem(Upgrade, 1);
  cbSecurity->addItem(QStringLiteral("TLS (port %1)").arg(Tls), 2);
  cbxVerifyCert = new QCheckBox(QStringLiteral("Verify Certificate"), this);
  edCAFile = new QLineEdit(this);
  edCertSHA256 = new QLineEdit(this);
  edCertSHA256->setPlaceholderText(QStringLiteral("SHA-256 of the server certificate (optional)"));
  FitPlaceholder(*edCertSHA256);
  auto* Layout = new QFormLayout(this);
  Layout->addRow(QStringLiteral("Security"), cbSecurity);
  Layout->addRow(QString(), cbxVerifyCert);
  Layout->addRow(QStringLiteral("CA File"), edCAFile);
  Layout->addRow(QStringLiteral("Certificate"), edCertSHA256);

  Bindings.Add<TValueListBinding>(*cbSecurity, Table, Prefix + "Security");
  Bindings.Add<TCheckBinding>(*cbxVerifyCert, Table, Prefix + "VerifyCert");
  Bindings.Add<TEditBinding>(*edCAFile, Table, Prefix + "CAFile");
  Bindings.Add<TEditBinding>(*edCertSHA256, Table, Prefix + "CertSHA256");

  // Connected after the binding: the row already holds the new mode.
  QObject::connect(cbSecurity, &QComboBox::currentIndexChanged, this,
                   [&Table, &PortBinding, PortField, Plain, Tls, this](int Index) {
                     // -1 arrives when the combo has no current item; there is no mode to act on
                     // then.
                     if (Index < 0) return;
                     const bool Implicit = cbSecurity->itemData(Index).toInt() == 2;
                     RunGuarded([&] {
                       TField& Port = Table.FieldByName(PortField);
                       const int Now = Port.AsInteger();
                       // Only a standard port moves. With Plain 110 and Tls 995, choosing TLS
                       // turns 110 into 995, and leaving TLS turns 995 back into 110. A port such
                       // as 1995 stays as typed.
                       if (Implicit && Now == Plain) Port.SetAsInteger(Tls);
                       if (!Implicit && Now == Tls) Port.SetAsInteger(Plain);
                     });
                     // The port field was changed directly, not through its box, so the box is
                     // reloaded from the row to show the new value.
                     PortBinding.Load();
                   });
}
