// The "Secure Connection" group of the account and server dialogs: how a POP3
// account or the internal SMTP server is reached (plain, upgraded in the session,
// or TLS from the first byte), whether its certificate is checked, a CA file of its
// own and a certificate pin, bound to the "<Prefix>..." transport columns of a
// table. Choosing TLS from the first byte moves the standard plain port to the
// standard TLS port (POP3 110 -> 995, SMTP 25 -> 465), and leaving it moves it back.
#pragma once

#include <QGroupBox>
#include <string>

#include "manager/DataBinding.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class TMemTable;

class TSecureConnectionBox : public QGroupBox {
 public:
  // Upgrade: the name of the in-session upgrade ("STLS", "STARTTLS"); PortBinding: the
  // dialog's port box on PortField; Plain and Tls: the two standard ports.
  TSecureConnectionBox(TMemTable& Table, const std::string& Prefix, const QString& Upgrade, TFieldBinding& PortBinding, const std::string& PortField, int Plain, int Tls,
                       TBindings& Bindings, QWidget* Parent);

  QComboBox* cbSecurity;
  QCheckBox* cbxVerifyCert;
  QLineEdit* edCAFile;
  QLineEdit* edCertSHA256;
};
