#ifndef FUNC_GUARD_H
#define FUNC_GUARD_H

/* One guard for every handle a step acquires: it releases the handle on every
 * way out of a scope. T is the handle type, tInvalid the value that holds
 * nothing, pfRelease the releasing call (its result is not looked at). */
template <typename T, T tInvalid, auto pfRelease>
class FUNC_Guard {
public:
    explicit FUNC_Guard(T tHandle = tInvalid) : m_tHandle(tHandle) {}
    ~FUNC_Guard() { Reset(); }
    FUNC_Guard(const FUNC_Guard &) = delete;
    FUNC_Guard &operator=(const FUNC_Guard &) = delete;
    T Get() const { return m_tHandle; }
    /* Gives the handle up without releasing it. */
    T Release()
    {
        T tHandle = m_tHandle;
        m_tHandle = tInvalid;
        return tHandle;
    }
    void Reset(T tHandle = tInvalid)
    {
        if (m_tHandle != tInvalid) {
            (void)pfRelease(m_tHandle);
        }
        m_tHandle = tHandle;
    }

private:
    T m_tHandle;
};

#endif
