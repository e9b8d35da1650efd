// A caption follows its control's enabled state; a form row whose name is
// not a label, or that has no name at all, gives it nothing to follow, and
// the row works as before.

#include "caption_follow.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

TEST(CaptionFollow, ARowWithoutALabelForItsNameLeavesTheRowAsItIs) {
    struct Case {
        const char* what;
        bool namedByLabel;
        bool namedByOther;
    };
    const Case cases[] = {
        {"named by a label", true, false},
        {"named by a check box", false, true},
        {"without a name", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QWidget page;
        auto* form = new QFormLayout(&page);
        auto* field = new QLineEdit(&page);
        auto* other = new QCheckBox(QStringLiteral("目标地址"), &page);
        if (c.namedByLabel) {
            form->addRow(QStringLiteral("目标地址"), field);
        } else if (c.namedByOther) {
            form->addRow(other, field);
        } else {
            form->addRow(field);
        }
        // As the settings dialog hands its rows' names on.
        auto* caption = qobject_cast<QLabel*>(form->labelForField(field));
        EXPECT_EQ(caption != nullptr, c.namedByLabel);
        zeq::followControlEnabled(caption, field);
        field->setEnabled(false);
        EXPECT_FALSE(field->isEnabled());
        if (caption != nullptr) {
            EXPECT_FALSE(caption->isEnabled());
            EXPECT_EQ(caption->buddy(), field);
        }
        EXPECT_TRUE(other->isEnabled());
        field->setEnabled(true);
        if (caption != nullptr) EXPECT_TRUE(caption->isEnabled());
    }
}

TEST(CaptionFollow, ACaptionWithoutAControlStaysAsItIs) {
    QLabel caption(QStringLiteral("端口"));
    zeq::followControlEnabled(&caption, nullptr);
    EXPECT_TRUE(caption.isEnabled());
    EXPECT_EQ(caption.buddy(), nullptr);
}

}  // namespace
