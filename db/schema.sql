-- The tables that tarnvale reads at initialisation and writes as it records
-- notifications. Safe to load more than once.

-- Accounts; only active ones are loaded.
CREATE TABLE IF NOT EXISTS accounts (
    account_id       integer PRIMARY KEY,
    account_name     text,
    account_timezone text,
    account_url      text,
    status           text NOT NULL DEFAULT 'active'
);

CREATE TABLE IF NOT EXISTS users (
    user_id integer PRIMARY KEY,
    email   text,
    active  boolean NOT NULL DEFAULT true
);

-- Contact information of a user per contact method (telephone number,
-- webhook description ...); e-mail comes from users.email.
CREATE TABLE IF NOT EXISTS user_contact_info (
    user_id        integer NOT NULL,
    contact_method text NOT NULL,
    contact_info   text,
    PRIMARY KEY (user_id, contact_method)
);

CREATE TABLE IF NOT EXISTS contact_groups (
    contact_group_id integer PRIMARY KEY,
    account_id       integer NOT NULL,
    agg_window       integer NOT NULL DEFAULT 0,
    silence_until    timestamptz,
    -- JSON text of the group's templates, or JSON null for none.
    alert_formats    text DEFAULT 'null',
    reminders        integer[],
    active           boolean NOT NULL DEFAULT true
);

CREATE TABLE IF NOT EXISTS contact_group_users (
    contact_group_id integer NOT NULL,
    user_id          integer NOT NULL,
    contact_method   text NOT NULL,
    active           boolean NOT NULL DEFAULT true,
    PRIMARY KEY (contact_group_id, user_id, contact_method)
);

CREATE TABLE IF NOT EXISTS contact_group_custom_contacts (
    contact_group_id  integer NOT NULL,
    custom_contact_id integer NOT NULL,
    contact_method    text NOT NULL,
    contact_info      text,
    active            boolean NOT NULL DEFAULT true,
    PRIMARY KEY (contact_group_id, custom_contact_id, contact_method)
);

CREATE TABLE IF NOT EXISTS contact_group_escalations (
    escalation_id               serial PRIMARY KEY,
    contact_group_id            integer NOT NULL,
    escalation_contact_group_id integer,
    escalation_seconds          integer,
    priority                    integer,
    active                      boolean NOT NULL DEFAULT true
);

-- Rulesets: lookup criteria with numeric and text rulesets, group criteria
-- with their rulesets, and the notes of any of them.
CREATE TABLE IF NOT EXISTS event_criteria_lookup (
    event_criteria_id integer PRIMARY KEY,
    account_id        integer NOT NULL,
    type              text NOT NULL,
    q8_id             text,
    active_rules      integer NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS event_criteria_numeric_rulesets (
    ruleset_id        serial PRIMARY KEY,
    event_criteria_id integer NOT NULL,
    ordering          integer NOT NULL DEFAULT 0,
    wait              integer NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS event_criteria_text_rulesets (
    ruleset_id        serial PRIMARY KEY,
    event_criteria_id integer NOT NULL,
    ordering          integer NOT NULL DEFAULT 0,
    wait              integer NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS event_criteria_group (
    event_criteria_id integer PRIMARY KEY,
    account_id        integer NOT NULL
);

CREATE TABLE IF NOT EXISTS event_criteria_group_rulesets (
    ruleset_id        serial PRIMARY KEY,
    event_criteria_id integer NOT NULL,
    ordering          integer NOT NULL DEFAULT 0,
    wait              integer NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS ruleset_notes (
    event_criteria_id integer PRIMARY KEY,
    notes             text,
    link              text,
    user_json         text
);

-- Acknowledgements of cases; those of open cases are loaded.
CREATE TABLE IF NOT EXISTS cases (
    case_id    integer PRIMARY KEY,
    cleared_on timestamptz
);

CREATE TABLE IF NOT EXISTS acks (
    ack_id      integer PRIMARY KEY,
    case_id     integer NOT NULL,
    acked_until timestamptz,
    active      boolean NOT NULL DEFAULT true
);

CREATE TABLE IF NOT EXISTS scheduled_maintenance (
    maintenance_id   integer PRIMARY KEY,
    account_id       integer NOT NULL,
    maintenance_type text,
    maintenance_item text,
    priorities       integer[],
    start_on         timestamptz,
    stop_on          timestamptz,
    active           boolean NOT NULL DEFAULT true
);

-- SMS providers in the order delivery tries them; info holds their settings
-- as JSON text. A name may appear more than once.
CREATE TABLE IF NOT EXISTS sms_providers (
    sms_provider_id serial PRIMARY KEY,
    sms_provider    text NOT NULL,
    description     text,
    active          boolean NOT NULL DEFAULT true,
    ordering        integer NOT NULL DEFAULT 0,
    info            text
);

-- Records written by the service.

CREATE TABLE IF NOT EXISTS notification_attempts (
    notification_attempt_id serial PRIMARY KEY,
    contact_group_id        integer NOT NULL,
    sent_on                 timestamptz NOT NULL
);

-- The alerts known to the alerting system; an alert of an attempt must be one
-- of them.
CREATE TABLE IF NOT EXISTS q8_alerts (
    alert_id text PRIMARY KEY
);

CREATE TABLE IF NOT EXISTS notification_q8_alerts (
    notification_attempt_id integer NOT NULL,
    alert_id                text NOT NULL,
    PRIMARY KEY (notification_attempt_id, alert_id),
    CONSTRAINT notification_q8_alerts_notification_attempt_id_fkey
        FOREIGN KEY (notification_attempt_id)
        REFERENCES notification_attempts (notification_attempt_id),
    CONSTRAINT notification_q8_alerts_alert_id_fkey
        FOREIGN KEY (alert_id) REFERENCES q8_alerts (alert_id)
);

CREATE TABLE IF NOT EXISTS notification_errors (
    notification_error_id   serial PRIMARY KEY,
    notification_attempt_id integer NOT NULL,
    error                   text NOT NULL,
    contact_info            text NOT NULL,
    response_code           text,
    CONSTRAINT notification_errors_notification_attempt_id_fkey
        FOREIGN KEY (notification_attempt_id)
        REFERENCES notification_attempts (notification_attempt_id)
);

-- Service errors recorded for the operators.
CREATE TABLE IF NOT EXISTS errors (
    error_id     bigserial PRIMARY KEY,
    generated_by text NOT NULL,
    error        text NOT NULL,
    severity     integer NOT NULL,
    occurred_on  timestamptz NOT NULL,
    sent_on      timestamptz
);

CREATE TABLE IF NOT EXISTS sms_log (
    sms_log_id   serial PRIMARY KEY,
    account_id   integer NOT NULL,
    contact_id   integer NOT NULL,
    contact_type text NOT NULL,
    phone_number text NOT NULL,
    sent_on      timestamptz NOT NULL,
    sms_provider text,
    rate         text
);
