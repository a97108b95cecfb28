// Starting the application when the user logs in.
#pragma once

#include <QString>

namespace quill {

class LoginItem
{
public:
    virtual ~LoginItem() = default;

    virtual bool isEnabled() const = 0;
    // False, with the reason in error when given, when the change could not be made.
    virtual bool setEnabled(bool enabled, QString *error = nullptr) = 0;
};

} // namespace quill
